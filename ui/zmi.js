// Song-info card and album sheet.
