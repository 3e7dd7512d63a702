// Jingle pad.
