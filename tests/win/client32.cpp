// A 32-bit Windows DLL that exports what a client library's first function
// is called: a 64-bit program cannot load it at all, which is the case of
// the "found but could not be loaded" message. Built without any runtime.
extern "C" int __stdcall DllMain(void *, unsigned long, void *)
{
    return 1;
}

extern "C" __declspec(dllexport) void *mysql_init(void *)
{
    return nullptr;
}
