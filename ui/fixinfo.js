// Fix-info dialog: look up and repair song tags.
