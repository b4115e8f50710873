// Test tool: looks at and controls the ORL_Service registration through the service
// control manager, one command per run, one answer per line.
//   state                    current state, or "error <code>"
//   accepted                 the controls the service accepts, in hex
//   exit                     "<state> <Win32 exit code> <service-specific exit code>", as
//                            QueryServiceStatusEx gives them
//   start                    StartService: "ok" or "error <code>"
//   wait <state> <seconds>   polls until the state is reached; exit 1 when it is not
//   control <code>           sends a control: "ok <state reported back>" or "error <code>"
//   config                   type, start, error, path, account, display lines
//   description              registry value type and data
//   recovery                 "reset=<seconds>" and one "<type> <delay ms>" line per action
//   remove                   stops (bounded wait) and deletes a leftover registration
//   keep                     prints "ready", then stays until its standard input ends: Wine
//                            ends every process of a prefix, services included, once no
//                            ordinary program runs there any more
//   errtext <code>           the system's text for an error code, trailing blanks, control
//                            characters and full stops removed
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kName[] = "ORL_Service";

struct Service {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, kName, SERVICE_ALL_ACCESS) : nullptr;
  ~Service() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

int Error(DWORD code) {
  std::printf("error %lu\n", static_cast<unsigned long>(code));
  return 1;
}

long State(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? static_cast<long>(status.dwCurrentState) : -1;
}

int PrintState(Service& s) {
  if (!s.service) return Error(GetLastError());
  const long state = State(s.service);
  if (state < 0) return Error(GetLastError());
  std::printf("%ld\n", state);
  return 0;
}

bool WaitState(Service& s, long wanted, int seconds) {
  for (int step = 0; step < seconds * 10; ++step) {
    if (State(s.service) == wanted) return true;
    Sleep(100);
  }
  return State(s.service) == wanted;
}

int Wait(Service& s, long wanted, int seconds) {
  if (!s.service) return Error(GetLastError());
  const bool reached = WaitState(s, wanted, seconds);
  std::printf("%ld\n", State(s.service));
  return reached ? 0 : 1;
}

int Exit(Service& s) {
  if (!s.service) return Error(GetLastError());
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return Error(GetLastError());
  }
  std::printf("%lu %lu %lu\n", status.dwCurrentState, status.dwWin32ExitCode,
              status.dwServiceSpecificExitCode);
  return 0;
}

int Start(Service& s) {
  if (!s.service) return Error(GetLastError());
  if (!StartServiceA(s.service, 0, nullptr)) return Error(GetLastError());
  std::printf("ok\n");
  return 0;
}

int Control(Service& s, DWORD code) {
  if (!s.service) return Error(GetLastError());
  SERVICE_STATUS status{};
  if (!ControlService(s.service, code, &status)) return Error(GetLastError());
  std::printf("ok %lu\n", static_cast<unsigned long>(status.dwCurrentState));
  return 0;
}

int Config(Service& s) {
  if (!s.service) return Error(GetLastError());
  DWORD needed = 0;
  QueryServiceConfigA(s.service, nullptr, 0, &needed);
  std::string buffer(needed, '\0');
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(s.service, config, needed, &needed)) return Error(GetLastError());
  std::printf("type=0x%lx\nstart=%lu\nerror=%lu\npath=%s\naccount=%s\ndisplay=%s\n",
              config->dwServiceType, config->dwStartType, config->dwErrorControl,
              config->lpBinaryPathName,
              config->lpServiceStartName ? config->lpServiceStartName : "", config->lpDisplayName);
  return 0;
}

int Accepted(Service& s) {
  if (!s.service) return Error(GetLastError());
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(s.service, &status)) return Error(GetLastError());
  std::printf("0x%lx\n", status.dwControlsAccepted);
  return 0;
}

int Recovery(Service& s) {
  if (!s.service) return Error(GetLastError());
  DWORD needed = 0;
  QueryServiceConfig2A(s.service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::string buffer(needed ? needed : sizeof(SERVICE_FAILURE_ACTIONSA), '\0');
  auto* config = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer.data());
  if (!QueryServiceConfig2A(s.service, SERVICE_CONFIG_FAILURE_ACTIONS,
                            reinterpret_cast<BYTE*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
    return Error(GetLastError());
  }
  std::printf("reset=%lu\n", config->dwResetPeriod);
  for (DWORD i = 0; i < config->cActions && config->lpsaActions; ++i) {
    std::printf("%d %lu\n", static_cast<int>(config->lpsaActions[i].Type),
                config->lpsaActions[i].Delay);
  }
  return 0;
}

int Description() {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExA(
      HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ORL_Service", 0, KEY_READ, &key);
  if (result != ERROR_SUCCESS) return Error(result);
  char data[512] = {};
  DWORD type = 0, size = sizeof data;
  result =
      RegQueryValueExA(key, "Description", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return Error(result);
  std::printf("%lu %lu %s\n", type, size, data);
  return 0;
}

int Remove(Service& s) {
  if (!s.service) return 0;
  SERVICE_STATUS status{};
  ControlService(s.service, SERVICE_CONTROL_STOP, &status);
  WaitState(s, SERVICE_STOPPED, 30);
  return DeleteService(s.service) ? 0 : Error(GetLastError());
}

int Keep() {
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

int ErrorText(DWORD code) {
  char text[256] = {};
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  while (size > 0 && (static_cast<unsigned char>(text[size - 1]) <= ' ' || text[size - 1] == '.'))
    text[--size] = '\0';
  std::printf("%s\n", text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "keep") return Keep();
  Service s;
  if (command == "state") return PrintState(s);
  if (command == "wait" && argc == 4) return Wait(s, std::atol(argv[2]), std::atoi(argv[3]));
  if (command == "control" && argc == 3) return Control(s, std::strtoul(argv[2], nullptr, 0));
  if (command == "config") return Config(s);
  if (command == "accepted") return Accepted(s);
  if (command == "exit") return Exit(s);
  if (command == "start") return Start(s);
  if (command == "recovery") return Recovery(s);
  if (command == "description") return Description();
  if (command == "remove") return Remove(s);
  if (command == "errtext" && argc == 3) return ErrorText(std::strtoul(argv[2], nullptr, 0));
  std::fprintf(
      stderr,
      "usage: sc_probe state|accepted|exit|start|wait S SECONDS|control CODE|config|recovery|"
      "description|remove|keep|errtext CODE\n");
  return 2;
}
