// Library, playlist, AutoDJ, master EQ and sound processor cards.
