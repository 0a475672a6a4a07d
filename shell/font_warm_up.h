#pragma once

#include <thread>

// Reads the system's font configuration on another core while the toolkit starts: the first
// screen's text needs it, and parsing it costs several milliseconds on the main thread.
// Lives in main() around the application object; joins on destruction.
class FontWarmUp
{
public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

private:
    std::thread m_thread;
};
