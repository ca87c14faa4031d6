// A connected agent.db in a private folder, a log that records what the stores write, and a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "logging/memory_core.h"
#include "persistence/sqlite_client.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/time.h"

namespace nolvo::persistence {

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<SqliteClient>((dir_ / "agent.db").string(), logging::Logger());
    ASSERT_TRUE(client_->Connect().has_value());
  }

  // Returns the first column of every row of a query, joined by "|" per row and "\n" between rows.
  std::string Query(const std::string& sql) {
    auto rows = client_->WithConnection([&](Connection& conn) -> Result<std::string> {
      auto stmt = conn.Prepare(sql);
      if (!stmt) return Fail(stmt.error());
      std::string out;
      for (;;) {
        auto more = stmt->Step();
        if (!more) return Fail(more.error());
        if (!*more) return out;
        for (int c = 0; c < stmt->ColumnCount(); ++c) {
          if (c > 0) out += '|';
          out += stmt->ColumnText(c);
        }
        out += '\n';
      }
    });
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    return rows.value_or("");
  }

  void Exec(const std::string& sql) {
    auto done = client_->WithConnection([&](Connection& conn) { return conn.ExecScript(sql); });
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }

  nolvo::Clock FixedClock() {
    return [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
  }
  void SetNow(const Time& t) {
    std::lock_guard lock(clockMu_);
    now_ = t;
  }

  nolvo::testing::TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  logging::Logger log_{core_};
  std::unique_ptr<SqliteClient> client_;
  std::mutex clockMu_;
  Time now_ = Time::FromCivil(2024, 5, 1, 10, 20, 30, 500000000, 2 * 3600);
};

}  // namespace nolvo::persistence
