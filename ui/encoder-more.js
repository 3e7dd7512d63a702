// Station card, archive folder buttons and card folding.
