/*
 * Checks that a buffer reallocates only when it must grow, and that a queue hands back its own
 * copies of the pushed blocks in order. Popped items belong to the caller, who deletes them
 * directly or through a unique_ptr.
 */
#include "foundation/threads/SysBuffer.h"

#include <gtest/gtest.h>

using namespace bnx;

TEST(SysBuffer, GrowsOnlyAndKeepsTheArrayWhenLargeEnough)
{
    SysBuffer<unsigned char> b;
    unsigned char* p100 = b.GetBuffer(100);
    ASSERT_NE(p100, nullptr);
    p100[0] = 7;
    // A smaller request returns the same array with its content, so p100 is still valid here; it
    // is not used again after the request for 200.
    EXPECT_EQ(b.GetBuffer(10), p100);
    EXPECT_EQ(b.GetBuffer(10)[0], 7);
    unsigned char* p200 = b.GetBuffer(200);
    ASSERT_NE(p200, nullptr);
    EXPECT_EQ(b.GetCapacity(), 200);
    SysBuffer<unsigned long> l;
    EXPECT_NE(l.GetBuffer(4), nullptr);
    SysBuffer<unsigned char> empty;
    EXPECT_EQ(empty.GetBuffer(0), nullptr) << "nothing to allocate";
    EXPECT_EQ(empty.GetCapacity(), 0);
}

TEST(SysQueue, CopiesBlocksInOrderIncludingEmptyAndUninitialisedOnes)
{
    SysQueue q;
    const unsigned char a[] = {1, 2, 3};
    ASSERT_TRUE(q.Push(a, 3));
    // A null source with a size queues a block of 16 bytes whose content is unspecified, so only
    // its size is checked below.
    ASSERT_TRUE(q.Push(nullptr, 16));
    ASSERT_TRUE(q.Push(a, 0));
    EXPECT_EQ(q.Count(), 3u);

    SysQueueItem<unsigned char>* first = q.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->GetData(), a) << "the queue holds a copy";
    EXPECT_EQ(first->GetSize(), 3);
    EXPECT_EQ(first->GetData()[2], 3);
    // Advancing by 2 leaves 3 - 2 = 1 byte, and the data now begins at the third one.
    first->Advance(2);
    EXPECT_EQ(first->GetSize(), 1);
    EXPECT_EQ(first->GetData()[0], 3);
    delete first;

    std::unique_ptr<SysQueueItem<unsigned char>> second(q.Pop());
    EXPECT_EQ(second->GetSize(), 16);
    std::unique_ptr<SysQueueItem<unsigned char>> third(q.Pop());
    EXPECT_EQ(third->GetSize(), 0);
    EXPECT_EQ(q.Pop(), nullptr);
    // Leaves one item in the queue, so that Clear has something to remove.
    q.Push(a, 1);
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
}
