/*
 * Checks what the setting types have in common: which calls change the offered value, the stored
 * value and the validity flag, when a setting is read-only, and how a setting with branches
 * decides that it is set. Each test gets a fresh fixture with one component in state 1, and most
 * settings are built directly on that owner. The owner's state is read when a setting is used, so
 * a test can change the outcome through setStatus.
 */
#include "components/param.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "messages/messages.h"
#include "tests/components/component_fixture.h"

namespace {
namespace param_test {

namespace {

struct Settings : ::testing::Test {
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> owner = fixture::with_state(catalogue.component("core"), 1);
};

TEST_F(Settings, NewSettingAndDefaults) {
    ParamString p(owner, "port", "", "", "");
    EXPECT_FALSE(p.isSet());
    EXPECT_TRUE(p.isValid());
    // With neither a value nor a default the fallback is an empty string, while getDefault throws.
    EXPECT_EQ(p.getValueOrDefault(), "");
    testsupport::expect_error([&] { p.getDefault(); },
                              "Param::getDefault - default value is not set for opton port", 3, 1, 1, 3);
    p.setDefault("");
    // An empty default still counts as a default, so getDefault now returns it instead of
    // throwing.
    EXPECT_EQ(p.getDefault(), "");
    EXPECT_EQ(p.getValueOrDefault(), "");
    p.setDefault("80");
    EXPECT_EQ(p.getValueOrDefault(), "80");
}

TEST_F(Settings, SetValueFlags) {
    ParamInteger p(owner, "port", "1", "10");
    EXPECT_FALSE(p.setValue("11"));
    EXPECT_FALSE(p.isValid());
    EXPECT_FALSE(p.isSet());
    // The refused "11" lies outside the range 1 to 10. It is remembered only as the offered value,
    // and getValue stays empty.
    EXPECT_EQ(p.getOfferedValue(), "11");
    EXPECT_EQ(p.getValue(), "");
    EXPECT_TRUE(p.setValue("5"));
    EXPECT_TRUE(p.isValid());
    EXPECT_TRUE(p.isSet());
    // A later refusal must not disturb what was accepted: "x" becomes the offered value while "5"
    // stays stored.
    EXPECT_FALSE(p.setValue("x"));
    EXPECT_TRUE(p.isSet());
    EXPECT_EQ(p.getValue(), "5");
    EXPECT_EQ(p.getOfferedValue(), "x");
}

TEST_F(Settings, ReadOnlyByOwnerState) {
    const struct {
        int state;
        bool readonly;
    } cases[] = {{1, false}, {2, true}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        owner->setStatus(c.state);
        // A new setting for each state, so that the empty offered value checked below cannot be
        // affected by an earlier round.
        ParamStatic p(owner, "s");
        fixture::LogCapture log;
        EXPECT_EQ(p.is_readonly(), c.readonly) << c.state;
        EXPECT_NE(log.text().find(std::string("Param::is_readonly: s return ") + (c.readonly ? "true" : "false") +
                                  "\n"),
                  std::string::npos);
        if (c.readonly) {
            testsupport::expect_error([&] { p.setValue("v"); }, "Param::setValue: try to change read-only param", 3,
                                      1, 1, 2);
            // The read-only test comes before anything is recorded, so even the offered value is
            // untouched.
            EXPECT_EQ(p.getOfferedValue(), "");
        } else {
            EXPECT_TRUE(p.setValue("v"));
        }
    }
    // State 0 is not treated as writable: setValue throws instead of returning false.
    owner->setStatus(0);
    ParamStatic p(owner, "s");
    EXPECT_THROW(p.setValue("v"), error);
}

TEST_F(Settings, OwnerIsShared) {
    boost::shared_ptr<VcComponent> c = catalogue.component("other");
    ParamHidden p(c, "h");
    // Kept for comparison only, because the test gives up its own pointer before reading the owner
    // list.
    VcComponent* raw = c.get();
    c.reset();
    ASSERT_EQ(p.getOwners().size(), 1u);
    EXPECT_EQ(p.getOwners().front().get(), raw);
    EXPECT_EQ(p.getOwners().front()->name, "other");
}

TEST_F(Settings, SimpleKindsAcceptEverything) {
    ParamGroup g(owner);
    ParamStatic s(owner, "s");
    ParamHidden h(owner, "h");
    EXPECT_EQ(g.getId(), "__SUBGROUP");
    for (Param* p : std::vector<Param*>{&g, &s, &h}) {
        for (const char* v : {"", "anything", "[x]"}) {
            EXPECT_TRUE(p->check(v));
            EXPECT_EQ(p->getCheckMessage(), "");
        }
    }
}

TEST_F(Settings, BranchesAndIsSet) {
    boost::shared_ptr<ParamEnum> db(new ParamEnum(owner, "db"));
    db->setChoices({{"mysql", "MySQL"}, {"pgsql", "PostgreSQL"}, {"none", "None"}});
    boost::shared_ptr<ParamBool> tls(new ParamBool(owner, "tls"));
    boost::shared_ptr<ParamString> cert(new ParamString(owner, "cert", "", "", ""));
    boost::shared_ptr<ParamString> host(new ParamString(owner, "host", "", "", ""));
    tls->addToBranch("true", cert);
    db->addToBranch("pgsql", tls);
    db->addToBranch("mysql", host);
    db->addToBranch("", boost::shared_ptr<Param>(new ParamStatic(owner, "note")));
    // Keys come back in sorted order, although "pgsql" was added first and the empty key last.
    EXPECT_EQ(db->getBranchKeys(), (std::vector<std::string>{"", "mysql", "pgsql"}));

    EXPECT_FALSE(db->isSet());  // its own value is not set
    ASSERT_TRUE(db->setValue("none"));
    EXPECT_TRUE(db->isSet());  // names no branch
    ASSERT_TRUE(db->setValue("pgsql"));
    // The chosen branch leads to tls, which has no value yet, so db is not complete either.
    EXPECT_FALSE(db->isSet());
    ASSERT_TRUE(tls->setValue("No"));
    EXPECT_EQ(tls->getValue(), "false");
    // tls has no branch for "false", so the unset cert below "true" no longer matters.
    EXPECT_TRUE(db->isSet());
    ASSERT_TRUE(tls->setValue("YES"));
    EXPECT_FALSE(db->isSet());  // nested branch "true" has an unset setting
    ASSERT_TRUE(cert->setValue("c"));
    EXPECT_TRUE(db->isSet());

    fixture::LogCapture log;
    EXPECT_THROW(db->getBranch("oracle"), error);
    EXPECT_NE(log.text().find("DEBUG: SubParams::getBranch: br=oracle, param ID db\n"), std::string::npos);
    EXPECT_EQ(db->getBranch("mysql").front(), host);
}

} // namespace

}  // namespace param_test
}  // namespace
