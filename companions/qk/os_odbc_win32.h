#pragma once
// The ODBC declarations on Windows, whose headers take their types from the system's.
#include <windows.h>
// After windows.h.
#include <sql.h>
#include <sqlext.h>
