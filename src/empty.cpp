// Keeps every subsystem object library non-empty while it grows.
