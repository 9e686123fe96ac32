/*
 * Takes one message through the life of its fields: values of four types are added, read back,
 * looked up wrongly, replaced, removed and cleared, and since the steps share that message, later
 * checks rely on what earlier ones left in it.
 */
#include <korvane/platform/Message.h>

#include <gtest/gtest.h>

namespace {

TEST(Message, TypedFieldsFindReplaceAndRemove) {
  BMessage msg(0x53455453);
  EXPECT_EQ(msg.what, uint32(0x53455453));
  ASSERT_EQ(msg.AddInt32("quality", 90), B_OK);
  ASSERT_EQ(msg.AddFloat("gamma", 2.2f), B_OK);
  ASSERT_EQ(msg.AddBool("alpha", true), B_OK);
  ASSERT_EQ(msg.AddString("comment", "hi"), B_OK);

  int32 i = -1;
  float f = 0;
  bool b = false;
  const char* s = nullptr;
  EXPECT_EQ(msg.FindInt32("quality", &i), B_OK);
  EXPECT_EQ(i, 90);
  EXPECT_EQ(msg.FindFloat("gamma", &f), B_OK);
  EXPECT_FLOAT_EQ(f, 2.2f);
  EXPECT_EQ(msg.FindBool("alpha", &b), B_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(msg.FindString("comment", &s), B_OK);
  EXPECT_STREQ(s, "hi");

  // Wrong type or missing name leave the value alone.
  i = 7;
  EXPECT_EQ(msg.FindInt32("gamma", &i), B_BAD_TYPE);
  EXPECT_EQ(msg.FindInt32("nothing", &i), B_NAME_NOT_FOUND);
  EXPECT_EQ(i, 7);

  // A second add under a taken name with the same type replaces the value: the find below gives
  // 40, not 90. A different type is refused with B_BAD_TYPE.
  EXPECT_EQ(msg.AddInt32("quality", 40), B_OK);
  EXPECT_EQ(msg.FindInt32("quality", &i), B_OK);
  EXPECT_EQ(i, 40);
  EXPECT_EQ(msg.AddString("quality", "high"), B_BAD_TYPE);

  EXPECT_EQ(msg.RemoveName("quality"), B_OK);
  EXPECT_EQ(msg.RemoveName("quality"), B_NAME_NOT_FOUND);
  EXPECT_EQ(msg.FindInt32("quality", &i), B_NAME_NOT_FOUND);
  // "comment" was not removed by name, so the failed lookup below shows that MakeEmpty dropped it.
  msg.MakeEmpty();
  EXPECT_EQ(msg.FindString("comment", &s), B_NAME_NOT_FOUND);

  EXPECT_EQ(msg.AddInt32(nullptr, 1), B_BAD_VALUE);
  EXPECT_EQ(msg.AddString("x", nullptr), B_BAD_VALUE);
  EXPECT_EQ(msg.FindInt32("x", nullptr), B_BAD_VALUE);
}

}  // namespace
