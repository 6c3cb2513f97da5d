#include "remote/list_batcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavik {
namespace {

entry named(std::string name) {
  entry e;
  e.Name = std::move(name);
  return e;
}

TEST(ListBatcher, CutsFullBatchesThenTheRest) {
  struct {
    std::size_t entries;
    std::vector<std::size_t> batches;
  } cases[] = {
      {0, {}}, {1, {1}}, {500, {500}}, {501, {500, 1}}, {1200, {500, 500, 200}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::vector<std::string> names;
    batchFunc send = [&](std::vector<entry>&& batch) -> status {
      sizes.push_back(batch.size());
      for (const entry& e : batch) names.push_back(e.Name);
      return {};
    };
    listBatcher batches(send);
    for (std::size_t i = 0; i < c.entries; ++i) {
      ASSERT_TRUE(batches.add(named(std::to_string(i))));
    }
    ASSERT_TRUE(batches.finish());
    EXPECT_EQ(sizes, c.batches) << c.entries;
    ASSERT_EQ(names.size(), c.entries);
    for (std::size_t i = 0; i < c.entries; ++i) EXPECT_EQ(names[i], std::to_string(i));
  }
}

TEST(ListBatcher, PassesOnTheCallbacksError) {
  int calls = 0;
  batchFunc send = [&](std::vector<entry>&&) -> status {
    ++calls;
    return fail("consumer gone");
  };
  listBatcher batches(send);
  status st;
  for (std::size_t i = 0; i < kListBatchEntries && st; ++i) st = batches.add(named("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "consumer gone");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavik
