#ifndef QV_COMPONENTS_PARAM_H
#define QV_COMPONENTS_PARAM_H

#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class VcComponent;

// One component setting: a value the operator gives for a component before
// installation. Each kind decides which texts it accepts (check) and how an
// accepted text is kept (store).
//
// The owning component is held by its shared pointer (the component tree's
// one owner scheme), so a setting never names a freed component.
class Param {
public:
    typedef std::vector<boost::shared_ptr<VcComponent>> owners_t;

    // How the setting is treated; only the settings-file writer reads it.
    enum behaviour_t { behaviour_regular = 0, behaviour_secure = 1, behaviour_detectable = 2 };

    Param(const boost::shared_ptr<VcComponent>& owner, const std::string& id);
    virtual ~Param();
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    virtual const char* getTypeName() const = 0;
    virtual bool isSet() const;
    virtual bool check(const std::string& candidate) = 0;
    virtual void store(const std::string& accepted);

    // Offers a value: stored when the check accepts it. A read-only setting
    // throws; an error of the check passes through.
    bool setValue(const std::string& v);
    // The default with its placeholders expanded; throws when there is none.
    std::string getDefault() const;
    std::string getValueOrDefault() const;
    // True when some owner is installed already (state upgrade or up2date).
    bool is_readonly() const;
    bool hasUncheckedOwner() const;
    const owners_t& getOwners() const { return owners; }
    void setDefault(const std::string& text);
    void setTexts(const std::string& name_, const std::string& description_, const std::string& errorMessage_);

    const std::string& getValue() const { return value; }
    const std::string& getOfferedValue() const { return offeredValue; }
    const std::string& getCheckMessage() const { return checkMessage; }
    const std::string& getId() const { return id; }
    const std::string& getDefaultValue() const { return defaultValue; }
    bool getHasDefault() const { return hasDefault; }
    bool isValid() const { return valid; }
    const std::string& getName() const { return name; }
    const std::string& getDescription() const { return description; }
    const std::string& getErrorMessage() const { return errorMessage; }
    int getBehaviour() const { return behaviour; }
    void setBehaviour(int b) { behaviour = b; }

protected:
    std::string value;
    std::string offeredValue;
    std::string checkMessage;
    const std::string id;
    std::string defaultValue;
    bool hasDefault;
    bool valid;
    owners_t owners;
    std::string name;
    std::string description;
    std::string errorMessage;
    bool notSet;
    int behaviour;
};

// A setting that carries further settings in branches keyed by its own
// values: a group's members (empty key), a boolean's "true" settings, an
// enumeration choice's settings.
class SubParams : public Param {
public:
    typedef std::vector<boost::shared_ptr<Param>> branch_t;

    SubParams(const boost::shared_ptr<VcComponent>& owner, const std::string& id);
    ~SubParams() override;

    // Set when its own value is set and, when that value names a branch,
    // every setting of the branch is set.
    bool isSet() const override;

    std::vector<std::string> getBranchKeys() const;
    // A copy of the branch; a missing one is an internal error.
    branch_t getBranch(const std::string& key) const;
    void addToBranch(const std::string& key, const boost::shared_ptr<Param>& param);

private:
    std::map<std::string, branch_t> branches;
};

class ParamGroup : public SubParams {
public:
    explicit ParamGroup(const boost::shared_ptr<VcComponent>& owner);
    const char* getTypeName() const override { return "__group_no_type__doh1Oolo__"; }
    bool check(const std::string&) override { return true; }
};

class ParamStatic : public Param {
public:
    ParamStatic(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "static-text"; }
    bool check(const std::string&) override { return true; }
};

class ParamHidden : public Param {
public:
    ParamHidden(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "__type_hidden__tei9Rae9__"; }
    bool check(const std::string&) override { return true; }
};

#endif
