/* Ignores the path and kind it is given and returns 0 on every call. */
int GetBmp(char *wltPath, int kind) { (void)wltPath; (void)kind; return 0; }
