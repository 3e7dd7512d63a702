// Stream health, never go silent, quality chips and radio sound.
