// Weather dialog and chip.
