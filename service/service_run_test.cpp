// The run loop and the stop signalling, with a scripted stand-in for the security server and
// the recording stand-in for the service manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/uSecurityServer.h"
#include "service/service_control_fake.h"
#include "service/service_task.h"

namespace {

struct ServerScript {
  std::function<bool()> start = [] { return true; };
  StartStep failed_step = StartStep::kNone;  // what a failed start names
  int starts = 0;
  int stops = 0;
};
ServerScript script;

using States = std::vector<uint32_t>;
using platform::kStateRunning;
using platform::kStateStopped;
using platform::kStateStopPending;

}  // namespace

bool StartSecurityServer(StartStep& failed) {
  ++script.starts;
  const bool started = script.start();
  if (!started && script.failed_step != StartStep::kNone) failed = script.failed_step;
  return started;
}

void StopSecurityServer() { ++script.stops; }

namespace {

// The task is a member, so its constructor has already published it in ServiceTask when a test
// body runs. That is how ServiceMain and ServiceCtrlHandler find it without being given a pointer.
class ServiceHostTest : public testing::Test {
 protected:
  void SetUp() override {
    script = ServerScript{};
    fake_scm::Reset();
  }
  tService_Task0 task;  // service mode, as constructed
};

TEST_F(ServiceHostTest, StatusRecordIsOwnProcessAcceptingStopAndShutdown) {
  task.StatusHandle = fake_scm::kStatusHandle;
  task.ReportStatus(kStateRunning);
  ASSERT_EQ(fake_scm::Recorded().reports.size(), 1u);
  const auto& [handle, status] = fake_scm::Recorded().reports[0];
  EXPECT_EQ(handle, fake_scm::kStatusHandle);
  EXPECT_EQ(status.service_type, 0x10u);
  EXPECT_EQ(status.current_state, kStateRunning);
  EXPECT_EQ(status.controls_accepted, 0x1u | 0x4u);
  EXPECT_EQ(status.win32_exit_code, 0u);
  EXPECT_EQ(status.service_exit_code, 0u);
  EXPECT_EQ(status.check_point, 0u);
  EXPECT_EQ(status.wait_hint, 5000u);
}

// RunLoop reports Running only after the start has returned true, so a refused start leaves
// Stopped as the sole report.
TEST_F(ServiceHostTest, FailedStartReportsStoppedOnlyAndDoesNotStop) {
  script.start = [] { return false; };
  EXPECT_FALSE(task.RunLoop());
  EXPECT_EQ(script.starts, 1);
  EXPECT_EQ(script.stops, 0);
  EXPECT_EQ(fake_scm::ReportedStates(), States{kStateStopped});
  EXPECT_EQ(task.WaitSemaphore, nullptr);
}

using Notices = std::vector<std::string>;

// Only the final Stopped of a failed start carries an exit code: ERROR_SERVICE_SPECIFIC_ERROR
// with the step's number, which the manager records and the notice names.
struct FailureCase {
  StartStep named;  // by the server
  uint32_t code;    // recorded
  const char* notice;
};

class FailedStartTest : public testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    script = ServerScript{};
    fake_scm::Reset();
  }
};

TEST_P(FailedStartTest, StoppedCarriesTheStepAsServiceSpecificCode) {
  tService_Task0 task;
  task.StatusHandle = fake_scm::kStatusHandle;
  script.start = [] { return false; };
  script.failed_step = GetParam().named;
  EXPECT_FALSE(task.RunLoop());
  ASSERT_EQ(fake_scm::Recorded().reports.size(), 1u);
  const platform::ServiceStatus& status = fake_scm::Recorded().reports[0].status;
  EXPECT_EQ(status.current_state, kStateStopped);
  EXPECT_EQ(status.win32_exit_code, 1066u);
  EXPECT_EQ(status.service_exit_code, GetParam().code);
  EXPECT_EQ(status.controls_accepted, 0x5u);
  EXPECT_EQ(fake_scm::Notices(), Notices{GetParam().notice});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStartTest,
    testing::Values(FailureCase{StartStep::kSettings, 1,
                                "STATUS=Start failed: settings (code 1), see the log"},
                    FailureCase{StartStep::kStoreLibrary, 2,
                                "STATUS=Start failed: store library (code 2), see the log"},
                    FailureCase{StartStep::kStoreInitialize, 3,
                                "STATUS=Start failed: store initialisation (code 3), see the log"},
                    FailureCase{StartStep::kEnvelopeLibrary, 4,
                                "STATUS=Start failed: envelope library (code 4), see the log"},
                    FailureCase{StartStep::kTransport, 5,
                                "STATUS=Start failed: transport (code 5), see the log"},
                    // A start that fails without naming its step is still a failure.
                    FailureCase{StartStep::kNone, 6,
                                "STATUS=Start failed: unexpected error (code 6), see the log"}));

TEST_F(ServiceHostTest, ErrorEscapingTheStartIsRecordedAsUnexpected) {
  task.StatusHandle = fake_scm::kStatusHandle;
  script.start = []() -> bool { throw std::runtime_error("start broke"); };
  EXPECT_FALSE(task.RunLoop());
  ASSERT_EQ(fake_scm::Recorded().reports.size(), 1u);
  EXPECT_EQ(fake_scm::Recorded().reports[0].status.win32_exit_code, 1066u);
  EXPECT_EQ(fake_scm::Recorded().reports[0].status.service_exit_code, 6u);
}

TEST_F(ServiceHostTest, RunThatStartedAndStoppedReportsExitCodeZeroAndTellsReadyAndStopping) {
  script.start = [this] {
    EXPECT_TRUE(fake_scm::Notices().empty());  // not ready before the server listens
    task.StopRequested.Set();
    return true;
  };
  EXPECT_TRUE(task.RunLoop());
  EXPECT_EQ(fake_scm::ReportedStates(), (States{kStateRunning, kStateStopped}));
  for (const auto& report : fake_scm::Recorded().reports) {
    EXPECT_EQ(report.status.win32_exit_code, 0u);
    EXPECT_EQ(report.status.service_exit_code, 0u);
  }
  EXPECT_EQ(fake_scm::Notices(), (Notices{"READY=1", "STOPPING=1"}));
}

// RunLoop never clears the flag, so the wait ends before its first pause. Running is still
// reported, since that happens before the flag is looked at.
TEST_F(ServiceHostTest, StopRequestedDuringStartTakesEffectAfterIt) {
  script.start = [this] {
    task.StopRequested.Set();
    return true;
  };
  EXPECT_TRUE(task.RunLoop());
  EXPECT_EQ(script.stops, 1);
  EXPECT_EQ(fake_scm::ReportedStates(), (States{kStateRunning, kStateStopped}));
}

// A shutdown of the system runs the same stop sequence as the Stop control.
TEST(ServiceStopTest, StopOrShutdownControlFromAnotherThreadEndsTheRun) {
  for (const uint32_t control : {platform::kControlStop, platform::kControlShutdown}) {
    SCOPED_TRACE(control);
    script = ServerScript{};
    fake_scm::Reset();
    // A new object for each control, because StopRequested cannot be turned back.
    tService_Task0 task;
    std::thread controller;
    // The thread is launched from inside the start, so the control may arrive before or after
    // Running is reported.
    script.start = [&] {
      controller = std::thread([control] { ServiceCtrlHandler(control); });
      return true;
    };
    EXPECT_TRUE(task.RunLoop());
    // Joined while the task still exists, since the handler works on it through ServiceTask;
    // destroying a thread that is still joinable would also end the process.
    controller.join();
    EXPECT_EQ(script.stops, 1);
    const States states = fake_scm::ReportedStates();
    // StopPending may come before or after Running, so it is counted and not compared by position.
    // Stopped is last in either case: the handler reports StopPending before it sets the flag that
    // lets the loop finish.
    EXPECT_EQ(std::count(states.begin(), states.end(), kStateStopPending), 1);
    EXPECT_EQ(states.back(), kStateStopped);
    for (const auto& report : fake_scm::Recorded().reports) {
      EXPECT_EQ(report.status.controls_accepted, 0x5u);
    }
  }
}

// The exception skips the wait and the server stop, but the semaphore, log and final status are
// handled after the catch block and so still run.
TEST_F(ServiceHostTest, ErrorEscapingTheStartIsDroppedAndTheEndStillRuns) {
  script.start = []() -> bool { throw std::runtime_error("start broke"); };
  EXPECT_FALSE(task.RunLoop());
  EXPECT_EQ(script.stops, 0);
  EXPECT_EQ(fake_scm::ReportedStates(), States{kStateStopped});
  EXPECT_EQ(task.WaitSemaphore, nullptr);
}

TEST_F(ServiceHostTest, ServiceMainRegistersItsHandlerAndRunsTheLoop) {
  script.start = [this] {
    // Checked during the run because ReportStatus passes this handle on; it must be set before
    // RunLoop sends its first status.
    EXPECT_EQ(task.StatusHandle, fake_scm::kStatusHandle);
    task.StopRequested.Set();
    return true;
  };
  ServiceMain(0, nullptr);
  EXPECT_EQ(fake_scm::Recorded().handler_name, "ORL_Service");
  EXPECT_EQ(fake_scm::Recorded().handler, &ServiceCtrlHandler);
  EXPECT_EQ(script.stops, 1);
  EXPECT_FALSE(task.RunFailed.IsSet());
}

// ServiceMain returns nothing, so RunFailed is what carries the false from RunLoop to
// ConnectAsServiceProcess.
TEST_F(ServiceHostTest, ServiceMainMarksAFailedRun) {
  script.start = [] { return false; };
  ServiceMain(0, nullptr);
  EXPECT_TRUE(task.RunFailed.IsSet());
}

// No loop runs here: the handler chooses the interrogate answer from StopRequested alone.
TEST_F(ServiceHostTest, InterrogateReportsRunningBeforeAndStopPendingAfterAStop) {
  ServiceCtrlHandler(platform::kControlInterrogate);
  ServiceCtrlHandler(platform::kControlStop);
  ServiceCtrlHandler(platform::kControlInterrogate);
  EXPECT_EQ(fake_scm::ReportedStates(),
            (States{kStateRunning, kStateStopPending, kStateStopPending}));
}

// An empty `reported` means that the control must leave no status report at all.
struct ControlCase {
  uint32_t code;
  bool stops;
  States reported;
};

class ServiceControlTest : public testing::TestWithParam<ControlCase> {
 protected:
  void SetUp() override { fake_scm::Reset(); }
};

TEST_P(ServiceControlTest, ReportsAndStopsPerControl) {
  tService_Task0 task;
  ServiceCtrlHandler(GetParam().code);
  EXPECT_EQ(task.StopRequested.IsSet(), GetParam().stops);
  EXPECT_EQ(fake_scm::ReportedStates(), GetParam().reported);
}

// Codes 1 and 5 are stop and shutdown, 4 is interrogate; the others reach the default branch and
// change nothing.
INSTANTIATE_TEST_SUITE_P(Controls, ServiceControlTest,
                         testing::Values(ControlCase{1, true, {kStateStopPending}},
                                         ControlCase{5, true, {kStateStopPending}},
                                         ControlCase{4, false, {kStateRunning}},
                                         ControlCase{2, false, {}}, ControlCase{3, false, {}},
                                         ControlCase{6, false, {}}, ControlCase{128, false, {}},
                                         ControlCase{0, false, {}}));

struct EventCase {
  uint32_t code;
  bool stops;
};

class ConsoleEventTest : public testing::TestWithParam<EventCase> {};

// The return value tells the system whether the event was handled, so it must agree with the flag:
// a refused event may not request a stop.
TEST_P(ConsoleEventTest, OnlyTheFiveStopEventsAreTaken) {
  tService_Task0 task;
  EXPECT_EQ(ConsoleCtrlHandler(GetParam().code), GetParam().stops);
  EXPECT_EQ(task.StopRequested.IsSet(), GetParam().stops);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventTest,
                         testing::Values(EventCase{0, true}, EventCase{1, true}, EventCase{2, true},
                                         EventCase{3, false}, EventCase{4, false},
                                         EventCase{5, true}, EventCase{6, true},
                                         EventCase{7, false}, EventCase{0xFFFFFFFF, false}));

// The first check also relies on earlier tests having destroyed their tasks.
TEST(ServiceTaskTest, PointerLivesExactlyAsLongAsTheObject) {
  EXPECT_EQ(ServiceTask.load(), nullptr);
  {
    tService_Task0 task;
    EXPECT_EQ(ServiceTask.load(), &task);
    EXPECT_TRUE(task.RunAsService);
    EXPECT_FALSE(task.StopRequested.IsSet());
    EXPECT_EQ(task.StatusHandle, 0u);
    EXPECT_EQ(task.WaitSemaphore, nullptr);
  }
  EXPECT_EQ(ServiceTask.load(), nullptr);
}

// Both callbacks test the pointer before use, so one that comes without a live task neither sets a
// flag nor reports a status.
TEST(ServiceTaskTest, CallbacksWithoutAnObjectDoNothing) {
  fake_scm::Reset();
  EXPECT_FALSE(ConsoleCtrlHandler(0));
  ServiceCtrlHandler(platform::kControlStop);
  EXPECT_TRUE(fake_scm::ReportedStates().empty());
}

}  // namespace
