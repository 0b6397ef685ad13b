/*
 * Captures stacks through a fixed chain of calls and checks how they are described, printed and
 * used in leak reports. LevelOne calls LevelTwo, which calls LevelThree, where the capture
 * happens, so the tests know which function names to expect and in which order. RegisterHere plays
 * the same part for LeakTracer by giving each registration a recognisable frame.
 */
#include "core/service/debug_help_wrapper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "core/service/crash_reporter.h"
#include "core/service/leak_tracer.h"

namespace kx_trace_test {

using namespace kx_coreutils_ns;

// A known call chain; each level is a real frame.
__attribute__((noinline)) StackTrace LevelThree(uint32_t skip, uint32_t maxFrames) {
  DebugHelpWrapper debugHelp;
  StackTrace trace;
  debugHelp.CaptureStack(trace, skip, maxFrames);
  // The barrier leaves work after the call, so the compiler cannot turn a call in the chain into a
  // jump and lose the caller's frame.
  asm volatile("" ::: "memory");
  return trace;
}
__attribute__((noinline)) StackTrace LevelTwo(uint32_t skip, uint32_t maxFrames) {
  StackTrace trace = LevelThree(skip, maxFrames);
  asm volatile("" ::: "memory");
  return trace;
}
__attribute__((noinline)) StackTrace LevelOne(uint32_t skip, uint32_t maxFrames) {
  StackTrace trace = LevelTwo(skip, maxFrames);
  asm volatile("" ::: "memory");
  return trace;
}

__attribute__((noinline)) void RegisterHere(LeakTracer& tracer, const void* holder) {
  tracer.Register(holder);
  asm volatile("" ::: "memory");
}

// Skipping 1 drops CaptureStack and the limit of 2 then leaves LevelThree and LevelTwo. The rfind
// calls with position 0 are prefix checks, so the source location after the name stays open.
TEST(DebugHelpWrapper, CaptureKeepsTheFramesAfterTheSkippedOnes) {
  // Frame 1 is the capture routine itself, 2 its caller.
  const StackTrace trace = LevelOne(1, 2);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(DescribeStackAddress(trace[0].Offset).rfind("kx_trace_test::LevelThree() ", 0), 0u);
  EXPECT_EQ(DescribeStackAddress(trace[1].Offset).rfind("kx_trace_test::LevelTwo() ", 0), 0u);
  const StackTrace all = LevelOne(0, 64);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(DescribeStackAddress(all[0].Offset)
                .rfind("kx_coreutils_ns::DebugHelpWrapper::CaptureStack() ", 0),
            0u);
  // A limit of 0 means no frames, not an unlimited capture.
  EXPECT_EQ(LevelOne(1, 0).size(), 0u);
}

TEST(DebugHelpWrapper, PrintsSourceLinesSymbolOffsetsOrNoSymbol) {
  StackTrace trace = LevelOne(1, 1);
  StackAddress noSymbol;
  noSymbol.Offset = 0x10;
  trace.push_back(noSymbol);
  // The program's entry point has a symbol but no source line.
  void* entry = ::dlsym(RTLD_DEFAULT, "_start");
  ASSERT_NE(entry, nullptr);
  StackAddress inEntry;
  // An address inside the function, not at its start, makes the printed offset visible.
  inEntry.Offset = reinterpret_cast<uintptr_t>(entry) + 0x21;
  trace.push_back(inEntry);

  DebugHelpWrapper debugHelp;
  std::ostringstream out;
  debugHelp.PrintStack(trace, out);
  std::ostringstream entryText;
  entryText << "_start() @ 0x" << std::hex << reinterpret_cast<uintptr_t>(entry) << " + 0x21\n";
  // The whole output must match, so an extra line fails too. The inner replace escapes the
  // brackets, dots and plus signs of the entry text: "_start() @ 0x1000 + 0x21" becomes
  // "_start\(\) @ 0x1000 \+ 0x21".
  EXPECT_TRUE(std::regex_match(
      out.str(), std::regex(R"(kx_trace_test::LevelThree\(\) \S*debug_help_wrapper_test\.cpp:\d+
No symbol
)" + std::regex_replace(entryText.str(), std::regex(R"([().+])"), R"(\$&)"))))
      << out.str();
}

TEST(DebugHelpWrapper, TheProgramIsAConsoleImage) {
  DebugHelpWrapper debugHelp;
  EXPECT_EQ(debugHelp.GetImageSubsystem(), 3u);
  EXPECT_FALSE(GetProgramIsGraphical());
}

TEST(LeakTracer, ReportsLiveHoldersWithTheStacksWhereTheyWereRegistered) {
  LeakTracer tracer;
  int first = 0;
  int second = 0;
  RegisterHere(tracer, &second);
  RegisterHere(tracer, &first);
  RegisterHere(tracer, &first);  // a known holder keeps one entry with a fresh stack
  tracer.Unregister(&tracer);    // unknown: nothing happens
  ASSERT_EQ(tracer.GetCount(), 2u);

  std::ostringstream out;
  tracer.Report(out);
  const std::string text = out.str();
  const std::string stars = "****************\n";
  EXPECT_EQ(text.rfind("Number of leaks: 2\n" + stars, 0), 0u) << text;
  // The layout of the two locals is up to the compiler, so the expected order is worked out at run
  // time.
  const auto* low = &first < &second ? &first : &second;
  const auto* high = &first < &second ? &second : &first;
  std::ostringstream lowLine;
  std::ostringstream highLine;
  lowLine << "Object@ 0x" << std::hex << reinterpret_cast<uintptr_t>(low)
          << "; allocation stack trace:\n"
          << "kx_trace_test::RegisterHere() ";
  highLine << "Object@ 0x" << std::hex << reinterpret_cast<uintptr_t>(high)
           << "; allocation stack trace:\n"
           << "kx_trace_test::RegisterHere() ";
  const std::size_t lowAt = text.find(lowLine.str());
  const std::size_t highAt = text.find(highLine.str());
  ASSERT_NE(lowAt, std::string::npos) << text;
  ASSERT_NE(highAt, std::string::npos) << text;
  // Entries come by ascending address, whatever the order of registration.
  EXPECT_LT(lowAt, highAt);
  EXPECT_EQ(text.substr(text.size() - stars.size()), stars);

  tracer.Unregister(&first);
  tracer.Unregister(&second);
  std::ostringstream empty;
  tracer.Report(empty);
  EXPECT_EQ(empty.str(), "Number of leaks: 0\n" + stars);
}

}  // namespace kx_trace_test
