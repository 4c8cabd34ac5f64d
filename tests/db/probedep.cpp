// A DLL that the probe library needs, kept in the probe's own folder only:
// the probe then loads only where a library's own folder is searched for
// the DLLs it needs.
extern "C" __declspec(dllexport) int korvadenProbeDependency()
{
    return 1;
}
