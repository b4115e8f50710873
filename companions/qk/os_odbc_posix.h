#pragma once
// The ODBC declarations of the driver manager (unixODBC), complete by themselves.
#include <sql.h>
#include <sqlext.h>
