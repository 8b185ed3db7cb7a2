// The playback policy state machines live in this library.
