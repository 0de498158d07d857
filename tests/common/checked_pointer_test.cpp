/*
 * Tests two pointer holders that raise an error when a null pointer is used, not when it is stored
 * or copied. checked_pointer leaves its object alone, while checked_autoclean_pointer deletes it
 * on replacement, on assignment of null and at the end of the scope. Ownership is observed through
 * static counters that last across tests, so a test sets those it reads before it starts.
 */
#include "common/checked_pointer"

#include <gtest/gtest.h>
#include <regex>

#include "messages/messages.h"

namespace {
namespace checked_pointer_test {

namespace {

struct Counted {
    static int alive;
    static int destroyed;
    int value = 7;
    Counted() { ++alive; }
    ~Counted() {
        --alive;
        ++destroyed;
    }
};
int Counted::alive = 0;
int Counted::destroyed = 0;

void expect_null_access(const std::function<void()>& access) {
    try {
        access();
        ADD_FAILURE() << "no error raised";
    } catch (const error& e) {
        // The line number is left open, so the header can change without breaking this check.
        EXPECT_TRUE(std::regex_match(e.message(), std::regex("Try of use NULL pointer: \\.\\./common/checked_pointer:[0-9]+\n")))
            << e.message();
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 0);
        EXPECT_EQ(e.e_supp, 3);
    }
}

TEST(CheckedPointer, NullAccessRaisesOnlyOnAccess) {
    checked_pointer<Counted> p(nullptr);
    // Copying a null holder must not throw; the error belongs to the access that follows.
    checked_pointer<Counted> copy = p;  // no error yet
    expect_null_access([&] { (void)copy->value; });
    expect_null_access([&] { (void)(*copy).value; });
}

TEST(CheckedPointer, AccessOperationsNameDifferentLines) {
    checked_pointer<Counted> p;
    std::string arrow, star;
    try { (void)p->value; } catch (const error& e) { arrow = e.message(); }
    try { (void)(*p).value; } catch (const error& e) { star = e.message(); }
    // Without any error both texts would be empty and equal, so this also fails if neither access
    // throws.
    EXPECT_NE(arrow, star);
}

TEST(CheckedPointer, CopyDoesNotOwn) {
    Counted::destroyed = 0;
    // A local object, which a holder must not delete.
    Counted obj;
    { checked_pointer<Counted> copy(&obj); EXPECT_EQ(copy->value, 7); }
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST(CheckedPointer, ReportOfNullAccess) {
    Messages::setLocale("en_US");
    checked_pointer<Counted> p;
    try {
        (void)p->value;
    } catch (const error& e) {
        EXPECT_EQ(e.report(), e.message() + "\nPlease, contact product technical support.");
    }
}

TEST(CheckedAutocleanPointer, OwnsAndReplaces) {
    Counted::alive = Counted::destroyed = 0;
    {
        checked_autoclean_pointer<Counted> p;
        EXPECT_FALSE(p);
        expect_null_access([&] { (void)p->value; });
        p = new Counted;
        EXPECT_TRUE(p);
        p = new Counted;  // the first one goes, exactly once
        EXPECT_EQ(Counted::destroyed, 1);
        EXPECT_EQ(Counted::alive, 1);
        p = nullptr;
        EXPECT_EQ(Counted::alive, 0);
        expect_null_access([&] { (void)(*p).value; });
        p = new Counted;
    }
    EXPECT_EQ(Counted::alive, 0);
    // One object went by replacement, one by the null assignment and the last at the end of the
    // scope.
    EXPECT_EQ(Counted::destroyed, 3);
}

TEST(CheckedAutocleanPointer, DeletesWhenAnExceptionLeavesTheScope) {
    Counted::alive = 0;
    try {
        checked_autoclean_pointer<Counted> p;
        p = new Counted;
        // An int, so that the handler below cannot swallow an error raised by the holder itself.
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(Counted::alive, 0);
}

} // namespace

}  // namespace checked_pointer_test
}  // namespace
