// Video playlist and live-TV picture.
