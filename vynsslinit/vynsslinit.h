// The two entry points of the SSL initialisation library libvynsslinit.so.13, the only
// symbols it exports. The caller loads the library, calls VYNSSLINIT_Init and, when that
// returned non-zero, VYNSSLINIT_Uninit.
//
// VYNSSLINIT_Init makes sure the web server has a usable TLS private key and certificate in
// its directory (see Settings.h for where and how), keeping a stored pair that is still good
// and otherwise making and storing a new one. It returns 1 when the pair is in place, and 0
// after writing one line saying why on standard error. It never throws, and several calls at
// once, in threads or processes, leave one consistent pair.
//
// VYNSSLINIT_Uninit releases the per-thread state that OpenSSL set up for the calling thread
// during Init; everything else Init used is already released when Init returns. Calling it
// twice, or without Init, is harmless.
#pragma once

extern "C" {
[[gnu::visibility("default")]] int VYNSSLINIT_Init();
[[gnu::visibility("default")]] void VYNSSLINIT_Uninit();
}
