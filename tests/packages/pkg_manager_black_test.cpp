// Black-listing, the reasons and the call trace, the conflict explanations
// and the dependency problem report of the resolver. Every black-listing
// case runs twice, with the records laid out in opposite address orders, and
// must give the same black list, explanations and log.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "tests/packages/tools/log_capture.h"
#include "tests/packages/tools/resolver_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace pkg_manager_black_test {

namespace {

using testtools::Layout;
using testtools::LogCapture;
using testtools::printed;
using testtools::rec;
using testtools::RepoFixture;

typedef std::vector<std::string> Names;
typedef boost::shared_ptr<Reason> ReasonPtr;

ReasonPtr unresolved(const Dependency* d) { return ReasonPtr(new ReasonUnresolved(d)); }
// The order of the arguments matters: the first package is the one said to be in conflict, the
// second the one called newly installed.
ReasonPtr clash(const Package* p, const Package* o) { return ReasonPtr(new ReasonClash(p, o)); }

// The catalogue's first use logs its choice of locale: done before a test
// captures the log.
void loadCatalogue() { Messages::get("deps_report_head"); }

// What one black-listing case leaves behind.
struct Outcome {
    Names black;         // "package: reason", in the black list's order
    Names explanations;
    std::string end;     // "returned", "unhappy", or the error with its classification
    std::string log;     // addresses blotted out

    // The log takes part in the comparison, so the two layouts must agree on the order of the
    // steps and not just on the result.
    bool operator==(const Outcome& o) const {
        return black == o.black && explanations == o.explanations && end == o.end && log == o.log;
    }
};

// GoogleTest uses this operator to print both outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "end: " << o.end << "\nblack:\n";
    for (const auto& b : o.black) out << "  " << b << "\n";
    out << "explanations:\n";
    for (const auto& e : o.explanations) out << "  " << e << "\n";
    return out << "log:\n" << o.log;
}

// Runs one call and turns its end into text, so that a normal return, the restart signal and an
// error can be compared alike. The black list and the explanations are read after the call, so
// they include what earlier calls on the same manager left there. Exceptions of other types pass
// through.
Outcome observe(PkgManager& m, const LogCapture& log, const std::function<void()>& call) {
    Outcome o;
    // Only the text logged after this point is kept, which leaves out what loading the records and
    // building the manager wrote.
    const size_t before = log.text().size();
    try {
        call();
        o.end = "returned";
    } catch (PkgManager::unhappy&) {
        o.end = "unhappy";
    } catch (const error& e) {
        o.end = "error (" + std::to_string(e.e_class) + "," + std::to_string(e.e_rep) + "," +
                std::to_string(e.e_sys) + "," + std::to_string(e.e_supp) + ") " + e.message();
    }
    // The entries come in the black list's own order, not in the order they were added: the chain
    // case adds c, b, a and reads a, b, c. In these tests it follows the order of loading.
    for (const auto& entry : m.blackList) o.black.push_back(printed(*entry.first) + ": " + entry.second->text());
    o.explanations = m.explanations;
    // Addresses differ between the two layouts, so they are replaced before the logs are compared.
    o.log = testtools::withoutAddresses(log.text().substr(before));
    return o;
}

// Runs a case in both layouts; they must agree. Returns the first.
Outcome inBothLayouts(const std::function<Outcome(Layout)>& run) {
    // Without this, the line about the chosen locale could land in the first run's log alone and
    // make the two outcomes differ.
    loadCatalogue();
    Outcome plain = run(Layout::plain);
    Outcome reversed = run(Layout::reversed);
    // This has to be an EXPECT: the fatal ASSERT form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(plain, reversed);
    return plain;
}

// Checks that the pieces appear in the text in this order.
void expectInOrder(const std::string& text, const Names& pieces) {
    // The search goes on after the end of each match, so a piece listed twice must occur twice in
    // the text. Text between the pieces is ignored.
    size_t at = 0;
    for (const std::string& piece : pieces) {
        size_t found = text.find(piece, at);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << text;
        at = found + piece.size();
    }
}

std::string fmt(const char* key, const std::string& a, const std::string& b = std::string()) {
    return testsupport::formatted(key, a, b);
}

// a needs capb (b only), b needs capc (c, and an equal copy of c without c's
// own requirement), c needs something nothing gives; `saved` needs capx,
// which c and `other` give.
void loadChain(RepoFixture& f) {
    // The tests pick records by their place in this list: a is 0, b is 1, c is 2, the equal copy
    // of c is 3, other is 4 and saved is 5. Adding a record anywhere but at the end would shift
    // them.
    f.load(rec("a", "1-1", {"R:capb"}) + rec("b", "1-1", {"P:capb", "R:capc"}) +
           rec("c", "1-1", {"P:capc", "P:capx", "R:missing"}) + rec("c", "1-1", {"P:capc"}) +
           rec("other", "1-1", {"P:capx"}) + rec("saved", "1-1", {"R:capx"}));
    f.settle();
}

// ------------------------------------------------------------- reasons

TEST(PkgManagerReasons, Describe) {
    // Only p1 gets an arch, so the text shows both forms: "p1-1.0.i386" with it and "p2-2.0"
    // without.
    Package p1("p1", "1.0");
    p1.setArch("i386");
    Package p2("p2", "2.0");
    EXPECT_EQ(ReasonClash(&p1, &p2).text(), "p1-1.0.i386 is conflicting with newly installed p2-2.0");
    p1.addRequire("lib >= 2");
    EXPECT_EQ(ReasonUnresolved(p1.getRequire(0)).text(), "dependency 'lib >= 2' is unresolved");
    std::ostringstream out;
    // describe() must return the very stream it was given, so that it can be chained. The bracket
    // is written before the call and so comes first.
    EXPECT_EQ(&ReasonClash(&p2, &p1).describe(out << "["), &out);
    EXPECT_EQ(out.str(), "[p2-2.0 is conflicting with newly installed p1-1.0.i386");
}

// ------------------------------------------------------------ the trace

TEST(PkgManagerTrace, ReturnUnhappyAndError) {
    LogCapture log;
    { FunctionTrace t("plain"); }
    try {
        FunctionTrace t("restart");
        throw PkgManager::unhappy();
    } catch (PkgManager::unhappy&) {
    }
    try {
        // Unwinding destroys the traces in reverse order, so the inner one ends first.
        FunctionTrace outer("outer");
        FunctionTrace inner("inner");
        throw error(5, 1, 1, 3) << "failed";
    } catch (error&) {
    }
    EXPECT_EQ(log.text(), "DEBUG: function entry [plain]\nDEBUG: function return [plain]\n"
                          "DEBUG: function entry [restart]\nDEBUG: function exception [restart]\n"
                          "DEBUG: function entry [outer]\nDEBUG: function entry [inner]\n"
                          "DEBUG: function exception [inner]\nDEBUG: function exception [outer]\n");
}

// A trace made and ended while another exception unwinds ends normally.
struct TracedCleanup {
    // This destructor runs while an exception is already under way, and its trace both begins and
    // ends during that time. It is not enough for a trace to ask whether some exception is active;
    // what counts is whether one arose since its own entry.
    ~TracedCleanup() { FunctionTrace t("cleanup"); }
};

TEST(PkgManagerTrace, EndsNormallyWhileAnotherExceptionUnwinds) {
    LogCapture log;
    try {
        // The object has to exist before the throw, so that unwinding destroys it.
        TracedCleanup c;
        throw PkgManager::unhappy();
    } catch (PkgManager::unhappy&) {
    }
    EXPECT_EQ(log.text(), "DEBUG: function entry [cleanup]\nDEBUG: function return [cleanup]\n");
}

// ---------------------------------------------------------- black-listing

Outcome chainRun(Layout layout, bool requested) {
    LogCapture log;
    RepoFixture f(layout);
    loadChain(f);
    // The records are fetched by their place in the load order, which is the same in both layouts,
    // unlike their addresses.
    Package* a = f.at(0);
    Package* c = f.at(2);
    cpkgs_t list;
    if (requested) list.push_back(a);
    PkgManager m(*f.repo, list, PkgManager::Settings());
    return observe(m, log, [&] { m.appendBlackPackage(c, unresolved(c->getRequire(0))); });
}

// With c gone, capc has no usable giver, so b falls, and then a falls for capb. None of the three
// was asked for, so the call ends with the restart signal and gives no explanations.
TEST(PkgManagerBlackListing, ChainEndsInUnhappy) {
    Outcome o = inBothLayouts([](Layout l) { return chainRun(l, false); });
    EXPECT_EQ(o.end, "unhappy");
    // The equal copy of c lacks c's requirement and stays off the list, yet
    // it does not save b; `other` saves `saved`.
    EXPECT_EQ(o.black, (Names{"a-1-1.noarch: dependency 'capb' is unresolved",
                              "b-1-1.noarch: dependency 'capc' is unresolved",
                              "c-1-1.noarch: dependency 'missing' is unresolved"}));
    EXPECT_TRUE(o.explanations.empty());
    // The log shows the spread going from a package to those that need it: c first, then b, then
    // a, and the signal is thrown only after the whole chain has been moved.
    expectInOrder(o.log, {
        "DEBUG: function entry [appendBlackPackage c-1-1.noarch]\n",
        "Debug: package c-1-1.noarch not black listed!\n",
        "Migrating c-1-1.noarch to blacklist \n",
        "addBlackPackage: c-1-1.noarch.rpm (0x@)\n",
        "Add package b-1-1.noarch to black list because its dependency 'capc' resolved only by black-listed "
        "package c-1-1.noarch.\n",
        "Migrating b-1-1.noarch to blacklist \n",
        "Add package a-1-1.noarch to black list because its dependency 'capb' resolved only by black-listed "
        "package b-1-1.noarch.\n",
        "Migrating a-1-1.noarch to blacklist \n",
        "appendBlackPackage: throw unhappy exception\n",
        "DEBUG: function exception [appendBlackPackage c-1-1.noarch]\n",
    });
    // The first line would show the equal copy being taken along, the second that saved had lost
    // its only giver. Neither may happen.
    EXPECT_EQ(o.log.find("Black list package"), std::string::npos);
    EXPECT_EQ(o.log.find("saved-1-1.noarch to black list"), std::string::npos);
}

// A clash holds for every copy with the same name, version and arch, so black-listing record 0
// takes record 2 with it. In the chain test the copy stayed off because it lacked the unresolved
// requirement.
TEST(PkgManagerBlackListing, EqualCopiesGoTogether) {
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        // The other package, x, stands between the equal copies, so they are not neighbours in the
        // list.
        f.load(rec("p", "1-1", {"P:cap"}) + rec("x", "1-1") + rec("p", "1-1", {"P:cap"}) +
               rec("p", "1-1", {"P:cap"}, "i686") + rec("user", "1-1", {"R:cap"}));
        f.settle();
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        return observe(m, log, [&] { m.appendBlackPackage(f.at(0), clash(f.at(0), f.at(1))); });
    });
    EXPECT_EQ(o.end, "unhappy");
    // The i686 copy is another package and still gives cap.
    EXPECT_EQ(o.black, (Names{"p-1-1.noarch: p-1-1.noarch is conflicting with newly installed x-1-1.noarch",
                              "p-1-1.noarch: p-1-1.noarch is conflicting with newly installed x-1-1.noarch"}));
    // The "Migrating" piece is given twice on purpose, once for each copy.
    expectInOrder(o.log, {"Black list package p-1-1.noarch too (same name,ver,arch)\n",
                          "Migrating p-1-1.noarch to blacklist \n", "Migrating p-1-1.noarch to blacklist \n",
                          "appendBlackPackage: throw unhappy exception\n"});
    // The user package keeps its giver, the i686 record, so it must not be drawn in.
    EXPECT_EQ(o.log.find("Add package user"), std::string::npos);
}

// Black-listing a package a second time logs a remark and returns, without the restart signal, and
// does not spread any further.
TEST(PkgManagerBlackListing, AlreadyBlackReturns) {
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        f.load(rec("p", "1-1") + rec("gone", "1-1") + rec("x", "1-1"));
        // A package of type 'z' counts as black already, though it has no entry in the list.
        f.at(1)->setType('z');
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // The entry is written directly into the list, so that the first call below finds the
        // package there.
        m.blackList[f.at(0)] = clash(f.at(0), f.at(2));
        return observe(m, log, [&] {
            m.appendBlackPackage(f.at(0), clash(f.at(0), f.at(2)));
            m.appendBlackPackage(f.at(1), clash(f.at(1), f.at(2)));
        });
    });
    EXPECT_EQ(o.end, "returned");
    // The type 'z' package must not gain an entry from the call.
    EXPECT_EQ(o.black, Names{"p-1-1.noarch: p-1-1.noarch is conflicting with newly installed x-1-1.noarch"});
    expectInOrder(o.log, {" DEBUG: Hey, is something wron? p-1-1.noarch is already in black list!\n",
                          " DEBUG: Hey, is something wron? gone-1-1.noarch is already in black list!\n"});
}

// The chain is the same as before, but a was asked for. Once the spread reaches a, there is no
// restart: the call collects explanations and ends with an error naming a.
TEST(PkgManagerBlackListing, RequestedPackageFailsWithItsExplanation) {
    Outcome o = inBothLayouts([](Layout l) { return chainRun(l, true); });
    const std::string e1 = fmt("err_dep_from_pkg_unresolved", "a-1-1.noarch", "capb");
    const std::string e2 = fmt("err_dep_from_pkg_unresolved", "b-1-1.noarch", "capc");
    const std::string e3 = fmt("err_dep_from_pkg_unresolved", "c-1-1.noarch", "missing");
    const std::string e4 = fmt("err_deps_install_build", "missing", "c-1-1.noarch") + "\n";
    // Two of the formatted texts are compared with literals, so a change in the catalogue or in
    // the order of the arguments is noticed. The other expectations are built from the same
    // catalogue and would not show it.
    EXPECT_EQ(e1, "a-1-1.noarch: No suitable solutions were found\nfor the \"capb\" dependency.\n");
    EXPECT_EQ(e4, "The dependency for \"missing\" required\n by the \"c-1-1.noarch\" package could not be resolved.\n");
    // The explanations run from the requested package down to the cause: a lacks capb, b lacks
    // capc, c lacks "missing". The last text is added because no package at all gives "missing".
    EXPECT_EQ(o.explanations, (Names{e1, e2, e3, e4}));
    EXPECT_EQ(o.end, "error (5,1,1,3) Unable to install the \"a-1-1.noarch\" package.\n");
    // The entry of the requested package stays.
    EXPECT_EQ(o.black.size(), 3u);
    // The walk follows each requirement to the packages that resolve it. For capc it finds c and
    // then the equal copy, which has no black-list entry and so ends with "no explanation".
    expectInOrder(o.log, {
        "The requested package \"a\" could not be installed: dependency 'capb' is unresolved\n",
        "    ---- start dependency problems explanation -----\n",
        "Searching problems for the \"a\" package.\n",
        "    " + e1,
        "    The \"b-1-1.noarch\" package resolves \"capb\".\n",
        "Searching problems for the \"b\" package.\n",
        "    " + e2,
        "    The \"c-1-1.noarch\" package resolves \"capc\".\n",
        "Searching problems for the \"c\" package.\n",
        "    " + e3,
        e4,
        // The equal copy has no entry.
        "    The \"c-1-1.noarch\" package resolves \"capc\".\n",
        "There is no explanation for the \"c\" package.\n",
        "    ---- end dependency problems explanation -----\n",
        "DEBUG: function exception [appendBlackPackage c-1-1.noarch]\n",
    });
    EXPECT_EQ(o.log.find("throw unhappy"), std::string::npos);
}

// A requested package may give way to a newer one of the same name. Asking for 1-1 while 2-1
// clashes ends in a restart without explanations; asking for 2-1 while 1-1 clashes is a final
// error with the conflict explained.
TEST(PkgManagerBlackListing, RequestedPackageReplacedByANewerOne) {
    for (bool newer : {true, false}) {
        SCOPED_TRACE(newer ? "newer other" : "older other");
        Outcome o = inBothLayouts([newer](Layout layout) {
            LogCapture log;
            RepoFixture f(layout);
            f.load(rec("p", "1-1") + rec("p", "2-1"));
            // The records are the same in both rounds; only the roles of asked and other are
            // exchanged.
            Package* asked = newer ? f.at(0) : f.at(1);
            Package* other = newer ? f.at(1) : f.at(0);
            cpkgs_t list{asked};
            PkgManager m(*f.repo, list, PkgManager::Settings());
            return observe(m, log, [&] { m.appendBlackPackage(asked, clash(asked, other)); });
        });
        if (newer) {
            EXPECT_EQ(o.end, "unhappy");
            EXPECT_TRUE(o.explanations.empty());
            expectInOrder(o.log, {"The requested package \"p\" could not be installed: p-1-1.noarch is conflicting "
                                  "with newly installed p-2-1.noarch\n",
                                  "Allow to replace build packagep-1-1.noarch\n  with newer package p-2-1.noarch\n",
                                  "appendBlackPackage: throw unhappy exception\n"});
        } else {
            EXPECT_EQ(o.end, "error (5,1,1,3) Unable to install the \"p-2-1.noarch\" package.\n");
            EXPECT_EQ(o.explanations,
                      Names{"Packages \"p-2-1.noarch\" and \"p-1-1.noarch\" cannot be installed at the same time\n.\n"});
        }
        // The entry is written before the decision, so it is there whether the call ends in a
        // restart or in an error.
        EXPECT_EQ(o.black.size(), 1u);
    }
}

// Unlike appendBlackPackage, this call records one package and returns, without the restart
// signal.
TEST(PkgManagerBlackListing, AddBlackPackage) {
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        f.load(rec("p", "1-1") + rec("x", "1-1") + rec("gone", "1-1"));
        f.settle();
        Package* p = f.at(0);
        Package* x = f.at(1);
        f.at(2)->setType('z');
        cpkgs_t list{p};
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // The test keeps its own handle, so the use count can show later whether the list stored
        // the reason.
        ReasonPtr second = clash(x, f.at(2));
        Outcome all = observe(m, log, [&] {
            // Not asked for: only recorded.
            m.addBlackPackage(x, clash(x, p));
            // Black already, or marked for removal: the reason is not stored.
            m.addBlackPackage(x, second);
            m.addBlackPackage(f.at(2), second);
        });
        // A count of one means the test holds the only handle, so neither skipped call kept the
        // reason.
        EXPECT_EQ(second.use_count(), 1);
        // A clash of a requested package with itself is an internal error.
        Outcome self = observe(m, log, [&] { m.addBlackPackage(p, clash(x, p)); });
        // Both observations are folded into one outcome, so that the comparison of the layouts
        // covers them together. The second black list already contains the first, so it replaces
        // it, while the ends and the logs are joined.
        all.end += "|" + self.end;
        all.black = self.black;
        all.log += self.log;
        return all;
    });
    EXPECT_EQ(o.end, "returned|error (3,1,1,3) An internal error occured in velocamp, rev." +
                         std::to_string(QV_BUILD_REVISION) + " PkgManager, line 2857.\n");
    // Although the second call fails, p has its entry: it is recorded before the clash is
    // examined.
    EXPECT_EQ(o.black, (Names{"p-1-1.noarch: x-1-1.noarch is conflicting with newly installed p-1-1.noarch",
                              "x-1-1.noarch: x-1-1.noarch is conflicting with newly installed p-1-1.noarch"}));
    expectInOrder(o.log, {"DEBUG: function entry [addBlackPackage x-1-1.noarch]\n",
                          "addBlackPackage: x-1-1.noarch.rpm (0x@)\n",
                          "DEBUG: function return [addBlackPackage x-1-1.noarch]\n",
                          " [black blacklisted] x-1-1.noarchalready in blacklisted, skip\n",
                          " [black REMOVED] gone-1-1.noarchalready in blacklisted, skip\n",
                          "The requested package \"p\" could not be installed: x-1-1.noarch is conflicting with "
                          "newly installed p-1-1.noarch\n",
                          "DEBUG: function exception [addBlackPackage p-1-1.noarch]\n"});
}

TEST(PkgManagerBlackListing, MasterOfAnUnresolvableRequirement) {
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        loadChain(f);
        // Neither dummy can be satisfied by black-listing its master. One needs something nobody
        // gives, the other obsoletes capx.
        Package* dummy = f.repo->addRequirerFor("comp", "absent", false);
        Package* remover = f.repo->addRemoverFor("capx");
        Package* a = f.at(0);
        Package* c = f.at(2);
        cpkgs_t list{a};
        PkgManager m(*f.repo, list, PkgManager::Settings());
        Outcome all;
        // Each step adds its end and its log to the common outcome. The black list and the
        // explanations grow from step to step in the same manager, so they are read once at the
        // end.
        auto step = [&](const std::function<void()>& call) {
            Outcome one = observe(m, log, call);
            all.end += one.end + "|";
            all.log += one.log;
        };
        // Dummies are never black-listed.
        step([&] { m.blackListMasterAndThrowUnhappy(dummy->getRequire(0)); });
        // This dependency is an obsolete and not a requirement, but it is refused in the same way.
        step([&] { m.blackListMasterAndThrowUnhappy(remover->getObsolete(0)); });
        // Nothing needs `saved`: it goes alone.
        step([&] { m.blackListMasterAndThrowUnhappy(f.at(5)->getRequire(0)); });
        // Its master is black already.
        step([&] { m.blackListMasterAndThrowUnhappy(f.at(5)->getRequire(0)); });
        // It reaches the requested package.
        step([&] { m.blackListMasterAndThrowUnhappy(c->getRequire(0)); });
        // The empty call changes nothing and serves only to read the final lists.
        Outcome last = observe(m, log, [] {});
        all.black = last.black;
        all.explanations = last.explanations;
        return all;
    });
    // The ends follow the steps. Both dummies give the error with 2 as its last number. The first
    // call for saved ends in the restart signal. The second finds saved black already, so the
    // black-listing returns and the function falls through to the same error as for the dummies.
    // The last step spreads from c to the requested a and gives the error with 3.
    EXPECT_EQ(o.end, "error (5,1,1,2) Can't find solution for 'absent' of dummy_requirer_absent-1.2.3.\n|"
                     "error (5,1,1,2) Can't find solution for 'capx' of dummy_obsoleter_capx-0.0.\n|"
                     "unhappy|"
                     "error (5,1,1,2) Can't find solution for 'capx' of saved-1-1.noarch.\n|"
                     "error (5,1,1,3) Unable to install the \"a-1-1.noarch\" package.\n|");
    EXPECT_EQ(o.black, (Names{"a-1-1.noarch: dependency 'capb' is unresolved",
                              "b-1-1.noarch: dependency 'capc' is unresolved",
                              "c-1-1.noarch: dependency 'missing' is unresolved",
                              "saved-1-1.noarch: dependency 'capx' is unresolved"}));
    expectInOrder(o.log, {
        "selectBestResolvers(): Can't find solution for 'absent' of dummy_requirer_absent-1.2.3.\n",
        "DEBUG: function exception [blackListMasterAndThrowUnhappy]\n",
        "selectBestResolvers(): Can't find solution for 'capx' of saved-1-1.noarch.\n",
        "Add saved-1-1.noarch to black list\n",
        "appendBlackPackage: throw unhappy exception\n",
        "DEBUG: function exception [blackListMasterAndThrowUnhappy]\n",
        " DEBUG: Hey, is something wron? saved-1-1.noarch is already in black list!\n",
        "Add c-1-1.noarch to black list\n",
        "    ---- end dependency problems explanation -----\n",
        "Solution for dependency 'missing' is not available.\n",
    });
    // The refusal of a dummy must come before any attempt to black-list it.
    EXPECT_EQ(o.log.find("Add dummy"), std::string::npos);
}

// The pass over all unresolved requirements records the masters directly. With none of them asked
// for, it returns normally and leaves it to others to act on the list.
TEST(PkgManagerBlackListing, AddUnresolvedToBlackList) {
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "one asked for" : "none asked for");
        Outcome o = inBothLayouts([asked](Layout layout) {
            LogCapture log;
            RepoFixture f(layout);
            // x has two unresolvable requirements but gets one entry, whose reason is the first of
            // them, none-one.
            f.load(rec("y", "1-1", {"R:none-two"}) + rec("x", "1-1", {"P:capx", "R:none-one", "R:none-three"}) +
                   rec("user", "1-1", {"R:capx"}));
            // These records are loaded with type 's', which marks them as installed, so none-four
            // must not put inst on the list.
            f.load(rec("inst", "1-1", {"R:none-four"}), 's');
            f.settle();
            cpkgs_t list;
            if (asked) list.push_back(f.at(1));
            PkgManager m(*f.repo, list, PkgManager::Settings());
            return observe(m, log, [&] { m.addUnresolvedToBlackList(); });
        });
        if (asked) {
            EXPECT_EQ(o.end, "error (5,1,1,3) Unable to install the \"x-1-1.noarch\" package.\n");
            // y is handled before x, so its entry is already there when the error for x ends the
            // pass.
            EXPECT_EQ(o.black.size(), 2u);
        } else {
            EXPECT_EQ(o.end, "returned");
            // Installed packages are not recorded; the requirer of x is left to the passes.
            EXPECT_EQ(o.black, (Names{"y-1-1.noarch: dependency 'none-two' is unresolved",
                                      "x-1-1.noarch: dependency 'none-one' is unresolved"}));
        }
        expectInOrder(o.log, {"Add packages with unresolved deps to blacklist\n",
                              "DEBUG: function entry [addBlackPackage y-1-1.noarch]\n"});
    }

    // With nothing unresolved, the heading is still logged, but no entry is made.
    LogCapture log;
    RepoFixture f;
    f.load(rec("p", "1-1"));
    cpkgs_t list;
    PkgManager m(*f.repo, list, PkgManager::Settings());
    m.addUnresolvedToBlackList();
    EXPECT_EQ(log.text(), "Add packages with unresolved deps to blacklist\n");
    EXPECT_TRUE(m.blackList.empty());
}

// --------------------------------------------------- conflict explanations

TEST(PkgManagerExplanations, ExplainConflict) {
    loadCatalogue();
    const char* md5a = "5:0123456789abcdef0123456789abcdef";
    const char* md5b = "5:ffffffffffffffffffffffffffffffff";
    const std::string sameTime = "\" cannot be installed at the same time\n";
    // The rows also fix which explanation wins when several would fit. The downgrade row declares
    // a conflict on q as well, yet only the downgrade is told; the epoch makes "2:2.0-1" the newer
    // version. The shared file row declares one too, but /f2, held by both with different digests,
    // is named instead. A shared directory is not taken as a cause, so that row ends with a bare
    // full stop.
    struct Case {
        const char* what;
        std::string records;  // the black-listed package first, the other second, then more
        std::string expected;
    } cases[] = {
        {"downgrade", rec("p", "1.0-1", {"C:q"}) + rec("p", "2:2.0-1", {"P:q"}),
         "Unable to downgrade 'p' package to version 1.0-1:\n  version 2:2.0-1 is currently installed.\n"},
        {"same name, newer", rec("p", "2.0-1") + rec("p", "1.0-1"),
         "Packages \"p-2.0-1.noarch\" and \"p-1.0-1.noarch" + sameTime + ".\n"},
        {"shared file",
         rec("p", "1-1", {"P:/f1", "m:33188", md5a, "P:/f2", "m:33188", md5a, "C:q"}) +
             rec("q", "1-1", {"P:/f2", "m:33188", md5b, "P:/f3", "m:33188", md5b, "P:q"}),
         "Packages \"p-1-1.noarch\" and \"q-1-1.noarch" + sameTime + "because of the conflict with the file \"/f2\"\n"},
        {"shared directory only",
         rec("p", "1-1", {"P:/d", "m:16877", "5:"}) + rec("q", "1-1", {"P:/d", "m:16877", "5:"}),
         "Packages \"p-1-1.noarch\" and \"q-1-1.noarch" + sameTime + ".\n"},
        {"declared conflict and the chosen needs",
         rec("p", "1-1", {"P:/d", "m:16877", "5:", "C:qname", "P:shared", "P:only-p"}) +
             rec("q", "1-1", {"P:/d", "m:16877", "5:", "P:qname", "P:only-q", "P:shared"}) +
             rec("r", "1-1", {"R:shared", "R:only-q", "R:qname"}) + rec("idle", "1-1", {"R:only-q", "R:only-p"}) +
             rec("s", "1-1", {"R:only-p"}),
         "Packages \"p-1-1.noarch\" and \"q-1-1.noarch" + sameTime +
             "because \"p-1-1.noarch\" conflicts with \"qname\".\n"
             "The package \"p-1-1.noarch\" was chosen because of the following dependencies:\n"
             "    \"only-p\" from \"s-1-1.noarch\"\n"
             "The package \"q-1-1.noarch\" was chosen because of the following dependencies:\n"
             "    \"only-q\" from \"r-1-1.noarch\"\n"
             "    \"qname\" from \"r-1-1.noarch\"\n"},
        {"conflict declared by the other",
         rec("p", "1-1", {"P:pname"}) + rec("q", "1-1", {"C:nothing", "C:pname"}),
         "Packages \"p-1-1.noarch\" and \"q-1-1.noarch" + sameTime +
             "because \"q-1-1.noarch\" conflicts with \"pname\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        RepoFixture f;
        f.load(c.records);
        f.settle();
        // Every package but `idle` is chosen.
        cpkgs_t list;
        // In the row with the needs, idle requires both only-q and only-p, but as it is not
        // chosen, it must not appear among the reasons. The capability "shared" is missing there
        // too, since both packages give it.
        for (Package* p : f.repo->pkgList)
            if (std::string(p->getName().c_str()) != "idle") list.push_back(p);
        PkgManager m(*f.repo, list, PkgManager::Settings());
        const size_t before = log.text().size();
        // The black-listed package goes first. The order matters: only this one can be reported as
        // a downgrade.
        m.explainConflict(f.at(0), f.at(1));
        EXPECT_EQ(m.explanations, Names{c.expected});
        // The same text goes to the log and to the list of explanations.
        EXPECT_EQ(log.text().substr(before), c.expected);
        // A second call with the roles exchanged must add its text at the end and leave the first
        // untouched.
        m.explainConflict(f.at(1), f.at(0));
        EXPECT_EQ(m.explanations.size(), 2u);
        EXPECT_EQ(m.explanations[0], c.expected);
    }
}

// ------------------------------------------------------ problem report

TEST(PkgManagerExplanations, ExplainProblemWalksTheReasons) {
    // Fixes the complete walk over a small tree: p needs cap, which r1 and r2 give, and each of
    // those needs something of its own. Each branch is followed to its end before the next begins.
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        f.load(rec("p", "1-1", {"R:cap"}) + rec("r1", "1-1", {"P:cap", "R:x1"}) + rec("r2", "1-1", {"P:cap", "R:x2"}) +
               rec("x1", "1-1", {"P:x1"}) + rec("x2", "1-1", {"P:x2"}));
        f.settle();
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // The reasons are entered by hand for p, r1 and r2 only, so the walk finds no entry for x1
        // and x2.
        for (int i : {0, 1, 2}) m.blackList[f.at(i)] = unresolved(f.at(i)->getRequire(0));
        PkgManager::visited_t visited;
        Outcome out = observe(m, log, [&] { m.explainProblem(f.at(0), &visited); });
        // The walk enters five packages but marks three, so those without a reason are not counted
        // as visited.
        EXPECT_EQ(visited.size(), 3u);
        return out;
    });
    const std::string p = fmt("err_dep_from_pkg_unresolved", "p-1-1.noarch", "cap");
    const std::string r1 = fmt("err_dep_from_pkg_unresolved", "r1-1-1.noarch", "x1");
    const std::string r2 = fmt("err_dep_from_pkg_unresolved", "r2-1-1.noarch", "x2");
    EXPECT_EQ(o.explanations, (Names{p, r1, r2}));
    // Builds the log expected for one branch: the package's own problem, the giver of its
    // requirement, and the short visit to that giver, which has no explanation. The entry and
    // return lines show the nesting.
    auto nested = [](const std::string& name, const std::string& problem, const std::string& x) {
        return "DEBUG: function entry [explainProblem for " + name + "-1-1.noarch]\n"
               "Searching problems for the \"" + name + "\" package.\n"
               "    " + problem +
               "    The \"" + x + "-1-1.noarch\" package resolves \"" + x + "\".\n"
               "DEBUG: function entry [explainProblem for " + x + "-1-1.noarch]\n"
               "There is no explanation for the \"" + x + "\" package.\n"
               "DEBUG: function return [explainProblem for " + x + "-1-1.noarch]\n"
               "DEBUG: function return [explainProblem for " + name + "-1-1.noarch]\n";
    };
    // The whole log is compared, so an extra visit or a changed order would fail.
    EXPECT_EQ(o.log, "DEBUG: function entry [explainProblem for p-1-1.noarch]\n"
                     "Searching problems for the \"p\" package.\n"
                     "    " + p +
                     "    The \"r1-1-1.noarch\" package resolves \"cap\".\n" + nested("r1", r1, "x1") +
                     "    The \"r2-1-1.noarch\" package resolves \"cap\".\n" + nested("r2", r2, "x2") +
                     "DEBUG: function return [explainProblem for p-1-1.noarch]\n");
}

// a needs what b gives and b needs what a gives, so following the reasons alone would never end.
// The set of visited packages stops the walk when it comes back to a.
TEST(PkgManagerExplanations, ReasonsThatPointAtEachOther) {
    Outcome o = inBothLayouts([](Layout layout) {
        LogCapture log;
        RepoFixture f(layout);
        f.load(rec("a", "1-1", {"P:capa", "R:capb"}) + rec("b", "1-1", {"P:capb", "R:capa"}) +
               rec("k", "1-1") + rec("l", "1-1"));
        f.settle();
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        m.blackList[f.at(0)] = unresolved(f.at(0)->getRequire(0));
        m.blackList[f.at(1)] = unresolved(f.at(1)->getRequire(0));
        // A reason of a class the walk does not know.
        struct Other : Reason {
            std::ostream& describe(std::ostream& out) const override { return out << "other"; }
        };
        // The walk must get past a reason of a foreign class: it logs that the type is unknown and
        // adds no explanation.
        m.blackList[f.at(2)].reset(new Other);
        m.blackList[f.at(3)] = clash(f.at(3), f.at(2));
        // One set serves all three calls, so the later ones also know what the first has covered.
        PkgManager::visited_t visited;
        return observe(m, log, [&] {
            m.explainProblem(f.at(0), &visited);
            m.explainProblem(f.at(2), &visited);
            m.explainProblem(f.at(3), &visited);
        });
    });
    // There are three texts for four entries, because k has the foreign reason. The clash of l
    // with k finds no shared file or declared conflict and gives the plain form.
    EXPECT_EQ(o.explanations, (Names{fmt("err_dep_from_pkg_unresolved", "a-1-1.noarch", "capb"),
                                     fmt("err_dep_from_pkg_unresolved", "b-1-1.noarch", "capa"),
                                     "Packages \"l-1-1.noarch\" and \"k-1-1.noarch\" cannot be installed at the "
                                     "same time\n.\n"}));
    const std::string& log = o.log;
    // The first and the last occurrence are at the same place, so the search for a is not repeated
    // when b leads back to it.
    EXPECT_EQ(log.find("Searching problems for the \"a\""), log.rfind("Searching problems for the \"a\""));
    EXPECT_NE(log.find("Unknown reason type encountered.\n"), std::string::npos);
}

TEST(PkgManagerExplanations, DependencyReport) {
    loadCatalogue();
    // The log's file name is shared by the whole process, so it is put back at the end for the
    // tests that follow.
    const std::string saved = Log::file_name;
    Log::file_name = "/var/log/qv test.log";
    const std::string head = "\n\nThe following could cause the installation failure:\n";
    const Names texts{"first problem", "second\n", "third problem", "fourth problem"};
    // A single problem is not numbered; from two on they are, with a space after the bracket in
    // the report and none in the log. The report shows at most three and then refers to the log
    // file, while the log gets all four. A line end is added to every text, so "second\n", which
    // has its own, is followed by an empty line.
    struct Case {
        size_t count;
        std::string report;
        std::string log;
    } cases[] = {
        {0, head, head},
        {1, head + "first problem\n", head + "first problem\n"},
        {2, head + "1) first problem\n2) second\n\n", head + "1)first problem\n2)second\n\n"},
        {3, head + "1) first problem\n2) second\n\n3) third problem\n",
         head + "1)first problem\n2)second\n\n3)third problem\n"},
        {4,
         head + "1) first problem\n2) second\n\n3) third problem\n"
                "There were also other problems encountered. For details,\nrefer to the log file: "
                "/var/log/qv test.log.\n\n",
         head + "1)first problem\n2)second\n\n3)third problem\n4)fourth problem\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        LogCapture log;
        RepoFixture f;
        cpkgs_t list;
        PkgManager m(*f.repo, list, PkgManager::Settings());
        // Takes the first few texts, as many as the row says; with a count of zero the list stays
        // empty and only the heading is reported.
        m.explanations.assign(texts.begin(), texts.begin() + static_cast<long>(c.count));
        EXPECT_EQ(m.getDependencyReport(), c.report);
        // The log is compared before the second request, as that one may write to it again.
        EXPECT_EQ(log.text(), c.log);
        // Asking again must give the same report: building it does not use up the explanations.
        EXPECT_EQ(m.getDependencyReport(), c.report);
    }
    Log::file_name = saved;
}

} // namespace

}  // namespace pkg_manager_black_test
}  // namespace
