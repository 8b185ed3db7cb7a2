// The feedback heartbeat and the health monitor live in this library.
