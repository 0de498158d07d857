/*
 * Checks package records built directly in memory, with no package file read and no repository
 * around them. Dependencies go in as text and come back by index as objects that point to their
 * record through master, with a null pointer after the last one. Values made on request, such as
 * the file name and the self-provide, are asked for twice to show that the first result is kept.
 * Failures are checked through the fields and text of the thrown error, and for digests also by
 * reading the record again to see that it did not change.
 */
#include "packages/package.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/deb_version.h"

namespace {
namespace package_test {

namespace {

std::string printed(const Package& p) {
    std::ostringstream out;
    p.print(out);
    return out.str();
}

// An arch that was never set is empty, while one set to empty text becomes "noarch". The
// difference shows in print, which leaves out the arch part only for the former.
TEST(Package, DefaultsOfANewRecord) {
    Package p("bash", "3.2-25");
    EXPECT_STREQ(p.getName().c_str(), "bash");
    EXPECT_EQ(p.getName(), InternedString("bash"));
    EXPECT_EQ(p.getType(), 'n');
    EXPECT_TRUE(p.getArch().empty());
    EXPECT_EQ(p.getBuildTime(), 0);
    EXPECT_EQ(p.getFileTime(), 0);
    EXPECT_EQ(p.getSize(), 0);
    EXPECT_EQ(p.getSource(), nullptr);
    EXPECT_EQ(p.getMD5String(), std::string(32, '0'));
    EXPECT_EQ(p.getRequire(0), nullptr);
    EXPECT_EQ(p.getProvide(0), nullptr);
    EXPECT_EQ(p.getConflict(0), nullptr);
    EXPECT_EQ(p.getObsolete(0), nullptr);
    p.setArch("");
    EXPECT_STREQ(p.getArch().c_str(), "noarch");
    p.setArch("i386");
    EXPECT_STREQ(p.getArch().c_str(), "i386");
    p.setType('s');
    EXPECT_EQ(p.getType(), 's');
}

// Empty text is an error, but a null Version pointer is accepted by the constructor and gives a
// record without a version, as the tests below use.
TEST(Package, EmptyVersionTextIsRefused) {
    EXPECT_THROW(Package("bash", ""), error);
}

TEST(Package, PrintForms) {
    Package a("bash", "3.2-25");
    a.setArch("i386");
    EXPECT_EQ(printed(a), "bash-3.2-25.i386");
    Package b("bash", "1:3.2-25");
    b.setArch("i386");
    EXPECT_EQ(printed(b), "bash-1:3.2-25.i386");
    Package c("bash", "3.2-25");
    EXPECT_EQ(printed(c), "bash-3.2-25");
    // The cast selects the constructor that takes a Version pointer, so the argument cannot be
    // taken for version text.
    Package d("bash", static_cast<Version*>(nullptr));
    EXPECT_EQ(printed(d), "bash");
    std::ostringstream out;
    out << a;
    EXPECT_EQ(out.str(), "bash-3.2-25.i386");
}

// The made-up name is the package name and the version without its release: "1.0-3" gives
// "foo-1.0", and an epoch is kept, as in "foo-7:1.0". Changing the version after the first request
// does not change the name. A name set beforehand is returned as it is.
TEST(Package, FileNameIsMadeOnceWhenMissing) {
    Package p("foo", "1.0-3");
    EXPECT_EQ(p.getFileName(), "foo-1.0");
    p.getVersion()->parse("2.0-1");
    EXPECT_EQ(p.getFileName(), "foo-1.0");  // kept from the first request
    Package e("foo", "7:1.0-3");
    EXPECT_EQ(e.getFileName(), "foo-7:1.0");
    Package n("foo", static_cast<Version*>(nullptr));
    EXPECT_EQ(n.getFileName(), "foo-(no version)");
    Package s("foo", "1.0");
    s.setFileName("/srv/foo.rpm");
    EXPECT_EQ(s.getFileName(), "/srv/foo.rpm");
}

// A record without a version can be printed and can give a file name, but getVersion throws
// instead of returning null. The self-provide fails too, since it carries the version.
TEST(Package, MissingVersionFailsAsANullPointer) {
    Package p("foo", static_cast<Version*>(nullptr));
    try {
        p.getVersion();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 0);
        EXPECT_EQ(e.e_supp, 3);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(e.message().rfind("Try of use NULL pointer: ", 0), 0u);
    }
    EXPECT_THROW(p.getSelfProvide(), error);
}

TEST(Package, TakesOverTheGivenVersion) {
    // The record takes the object over and hands back the same pointer, so the test must not
    // delete it.
    DebVersion* v = new DebVersion("1:2.0~rc1-3");
    Package p("libc6", v);
    EXPECT_EQ(p.getVersion(), v);
    Package q("libc6", new DebVersion("1:2.0-1"));
    // Both versions are compared through the base type, yet by Debian rules: "2.0~rc1" comes
    // before "2.0" even though its release, 3, is the higher one.
    EXPECT_TRUE(*p.getVersion() < *q.getVersion());  // Debian order: ~ sorts first
}

// Of the six requirements added, the null, the empty and the rpmlib ones are dropped, so
// libc.so.6, /bin/sh and perl take the indexes 0 to 2. The constraint is not part of the key:
// "perl >= 5.8" has the key "perl".
TEST(Package, DependencyListsKeepOrderAndSkipEmptyAndRpmlib) {
    Package p("app", "1.0");
    p.addRequire(nullptr);
    p.addRequire("");
    p.addRequire("rpmlib(CompressedFileNames) <= 3.0.4-1");
    p.addRequire("libc.so.6");
    p.addRequire("/bin/sh");
    p.addRequire("perl >= 5.8");
    p.addProvide("");
    p.addProvide("rpmlib(x)");  // only requirements leave these out
    p.addConflict("oldapp < 1.0");
    p.addObsolete("app-legacy");
    // An assertion that stops the test is needed here, because the lines below dereference these
    // entries.
    ASSERT_NE(p.getRequire(2), nullptr);
    EXPECT_EQ(p.getRequire(3), nullptr);
    EXPECT_NE(dynamic_cast<DependencyLogical*>(p.getRequire(0)), nullptr);
    EXPECT_NE(dynamic_cast<DependencyFile*>(p.getRequire(1)), nullptr);
    EXPECT_EQ(p.getRequire(2)->getKey(), "perl");
    EXPECT_EQ(p.getRequire(0)->master, &p);
    EXPECT_EQ(p.getProvide(0)->getKey(), "rpmlib(x)");
    EXPECT_EQ(p.getProvide(1), nullptr);
    EXPECT_EQ(p.getConflict(0)->getKey(), "oldapp");
    EXPECT_EQ(p.getObsolete(0)->getKey(), "app-legacy");

    // The pointer has to be fetched before the removal, which only unlinks the entry and leaves
    // the caller to delete it. Later entries move down, so perl goes from index 2 to 1.
    Dependency* middle = p.getRequire(1);
    p.removeRequire(1);
    EXPECT_EQ(p.getRequire(0)->getKey(), "libc.so.6");
    EXPECT_EQ(p.getRequire(1)->getKey(), "perl");
    EXPECT_EQ(p.getRequire(2), nullptr);
    // Index 2 is now past the end, and removing it must change nothing.
    p.removeRequire(2);
    EXPECT_EQ(p.getRequire(1)->getKey(), "perl");
    delete middle;  // taken out, not destroyed
}

// A leading slash gives a file dependency; the same path without it gives a logical one. The
// results are owned by the caller and not put into a list of the record, though master already
// points to it.
TEST(Package, CreateDependencyChoosesByTheFirstCharacter) {
    Package p("app", "1.0");
    std::unique_ptr<Dependency> file(p.createDependency("/usr/bin/app"));
    std::unique_ptr<Dependency> logical(p.createDependency("usr/bin/app"));
    DependencyFile* f = dynamic_cast<DependencyFile*>(file.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode, 0);
    EXPECT_EQ(f->md5, nullptr);
    EXPECT_EQ(f->master, &p);
    EXPECT_NE(dynamic_cast<DependencyLogical*>(logical.get()), nullptr);
}

// provides() does not count the package's own name, so it is false for a plain kernel, while
// isSatisfiedBy() does count it. providesKernel() accepts either the exact name "kernel" or an
// entry in the provides list, so "kernel-xen" passes only after the entry is added.
TEST(Package, ProvidesUsesOnlyTheProvidesList) {
    Package kernel("kernel", "2.6.18-8");
    DependencyLogical onKernel("kernel", nullptr);
    EXPECT_FALSE(kernel.provides(&onKernel));
    EXPECT_TRUE(kernel.providesKernel());
    EXPECT_TRUE(onKernel.isSatisfiedBy(&kernel));

    Package xen("kernel-xen", "2.6.18-8");
    EXPECT_FALSE(xen.providesKernel());
    xen.addProvide("kernel = 2.6.18");
    EXPECT_TRUE(xen.provides(&onKernel));
    EXPECT_TRUE(xen.providesKernel());
}

TEST(Package, SelfProvideIsMadeOnceAtTheFullVersion) {
    Package p("bash", "1:3.2-25");
    Dependency* self = p.getSelfProvide();
    EXPECT_EQ(self, p.getSelfProvide());
    DependencyLogical* logical = dynamic_cast<DependencyLogical*>(self);
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(logical->relation, DependencyLogical::rel_eq);
    EXPECT_EQ(logical->master, &p);
    std::ostringstream out;
    self->print(out);
    EXPECT_EQ(out.str(), "bash = 1:3.2-25");
    // The self-provide is kept apart from the provides list, which stays empty.
    EXPECT_EQ(p.getProvide(0), nullptr);
    // The record never destroys it: the process-wide arena keeps it, as the
    // record has no arena of its own.
}

// Matching names are not enough: app needs what lib provides, but dependsOn() is false until that
// provide is linked to the requirement as a resolver.
TEST(Package, DependsOnThroughResolvers) {
    Package app("app", "1"), lib("lib", "1"), other("other", "1");
    lib.addProvide("libx.so");
    app.addRequire("libx.so");
    EXPECT_FALSE(app.dependsOn(&lib));
    app.getRequire(0)->addResolver(lib.getProvide(0));
    EXPECT_TRUE(app.dependsOn(&lib));
    EXPECT_FALSE(app.dependsOn(&other));
}

TEST(Package, DigestTexts) {
    Package p("x", "1");
    p.setMD5("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(p.getMD5().bytes[0], 0x00);
    EXPECT_EQ(p.getMD5().bytes[15], 0xff);
    EXPECT_EQ(p.getMD5String(), "00112233445566778899aabbccddeeff");
    // A text longer than 32 digits is accepted and only its first 32 are used, so the trailing f
    // digits leave no trace.
    p.setMD5("ffeeddccbbaa99887766554433221100ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(p.getMD5String(), "ffeeddccbbaa99887766554433221100");

    // One digit too few is refused, and the message gives both the length found and the text. The
    // digest set before must still be there afterwards.
    std::string shortText(31, '1');
    try {
        p.setMD5(shortText.c_str());
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_supp, 3);
        EXPECT_EQ(e.message(), "MD5 string size is not 32- 31 " + shortText + "\n");
    }
    EXPECT_EQ(p.getMD5String(), "ffeeddccbbaa99887766554433221100");
    // A bad digit leaves the digest held before.
    EXPECT_THROW(p.setMD5("0011223344556677zz99aabbccddeeff"), error);
    EXPECT_EQ(p.getMD5String(), "ffeeddccbbaa99887766554433221100");
    // A null pointer is no error here: it resets the digest to zeros.
    p.setMD5(nullptr);
    EXPECT_EQ(p.getMD5String(), std::string(32, '0'));
}

// Reading package contents is left to the derived classes; the plain record answers with an error
// and reads nothing.
TEST(Package, BaseRecordCannotReadItsFile) {
    Package p("x", "1");
    try {
        p.readInfo();
        FAIL() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, 0);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 1);
        EXPECT_EQ(e.e_supp, 3);
        EXPECT_EQ(e.message(), Messages::get("err_basepkg_noread") + "\n");
    }
}

} // namespace

}  // namespace package_test
}  // namespace
