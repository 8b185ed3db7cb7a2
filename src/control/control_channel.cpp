// The RTSP control channel, pairing and property-list bodies live in this library.
