// Callers view: the call-in line.
