// The ALAC codec layer and the encoder lanes live in this library.
