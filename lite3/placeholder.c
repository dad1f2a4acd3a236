/* Keeps the archive non-empty until the document code lands. */
int quorlane_lite3_placeholder_(void) { return 0; }
