// Exports something, but not the app entry point.
extern "C" int zhixiu_something_else()
{
    return 0;
}
