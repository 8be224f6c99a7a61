// DES, triple DES, MAC and TAC (work in progress).
