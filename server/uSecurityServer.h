#pragma once
// Start and stop of the security server as one unit, called by the run loop.

// True when the server runs; on false the stop sequence has already run and logged.
bool StartSecurityServer();
// Takes down whatever was started; never raises.
void StopSecurityServer();
