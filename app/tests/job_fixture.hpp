// The set-up the back end's job tests share: a fresh AppState and a temporary
// folder, and at the end a wait for every job's worker so that the folder
// outlives the jobs that use it.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "test_support.hpp"

namespace pz::app::test {

namespace fs = std::filesystem;
using nlohmann::json;
using pz::test::pseudo_random;
using pz::test::read_file;
using pz::test::run;
using pz::test::sh_quote;
using pz::test::TempDir;
using pz::test::write_file;

class JobTest : public ::testing::Test {
 protected:
  void TearDown() override { wait_for_workers(); }

  AppState state{{}};
  TempDir dir;
};

}  // namespace pz::app::test
