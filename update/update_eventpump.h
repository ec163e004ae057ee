#pragma once

// Lets the application's event loop run now and then during long work on its own
// thread (inflating a large file, a sync, waiting for a compressing core), so a window
// is drawn and timers fire. What the user does waits until the work looks at it again.
// Anywhere else (a worker thread, no application) it does nothing.
class CEventPump
{
public:
    // Runs the pending events other than user input, once 50 ms have passed since the
    // last time it did.
    static void now();
};
