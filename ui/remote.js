// Phone remote.
