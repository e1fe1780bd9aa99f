int SDT_StartFindIDCard(int port, unsigned char *findBuf, int openFlag) { (void)port; (void)findBuf; (void)openFlag; return 1; }
