/*
 * Declares the classes for settings whose values are checked by kind. Most are built on Param and
 * hold a single value; ParamBool and ParamEnum are built on SubParams, whose value also chooses
 * which nested settings apply. The constructors take the owning component, the id and the limits
 * as the config's own text, which check reads later. A value must have passed check before store
 * is given it.
 */
#ifndef QV_COMPONENTS_PARAM_TYPES_H
#define QV_COMPONENTS_PARAM_TYPES_H

#include <string>
#include <utility>
#include <vector>

#include "components/param.h"

// The typed settings. Only the path and password checks explain a refusal
// (in checkMessage); a value or bound a check cannot read is refused. The
// checks decide what the operator may enter; an accepted value is still
// plain data to whoever uses it.

class ParamPath : public Param {
public:
    ParamPath(const boost::shared_ptr<VcComponent>& owner, const std::string& id, bool mustExist);
    // The same word createSetting takes from the type attribute; the other classes here keep to
    // this as well.
    const char* getTypeName() const override { return "path"; }
    bool check(const std::string& v) override;
    // Keeps the value without its trailing "/" characters.
    void store(const std::string& v) override;

private:
    // Whether the path must already be on the disk; when false, one still to be made is accepted.
    bool exists;
};

class ParamUrl : public Param {
public:
    ParamUrl(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "url"; }
    bool check(const std::string& v) override;
};

// Settings nested in a boolean sit in the branch "true", so store reduces the accepted words to
// that spelling or to "false".
class ParamBool : public SubParams {
public:
    ParamBool(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : SubParams(owner, id) {}
    const char* getTypeName() const override { return "boolean"; }
    bool check(const std::string& v) override;
    // Keeps "true" or "false".
    void store(const std::string& v) override;
};

class ParamHostname : public Param {
public:
    ParamHostname(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "host-name"; }
    bool check(const std::string& v) override;
};

// Checks like ParamHostname, but without its second try with the dotted-quad expression.
class ParamDomain : public Param {
public:
    ParamDomain(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "domain-name"; }
    bool check(const std::string& v) override;
};

class ParamInteger : public Param {
public:
    ParamInteger(const boost::shared_ptr<VcComponent>& owner, const std::string& id, const std::string& min,
                 const std::string& max)
        : Param(owner, id), minText(min), maxText(max) {}
    const char* getTypeName() const override { return "integer"; }
    bool check(const std::string& v) override;

private:
    // Bounds as written in the config, both inclusive; empty means no bound on that side.
    std::string minText;
    std::string maxText;
};

class ParamEnum : public SubParams {
public:
    // Pairs of choice id and shown name; a value is compared with the id.
    typedef std::vector<std::pair<std::string, std::string>> choices_t;

    ParamEnum(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : SubParams(owner, id) {}
    const char* getTypeName() const override { return "enum"; }
    bool check(const std::string& v) override;
    // Replaces the whole list. Until it is called the list is empty and check refuses every value.
    void setChoices(const choices_t& list) { choices = list; }
    const choices_t& getChoices() const { return choices; }

private:
    choices_t choices;
};

class ParamString : public Param {
public:
    ParamString(const boost::shared_ptr<VcComponent>& owner, const std::string& id, const std::string& minLength,
                const std::string& maxLength, const std::string& regex)
        : Param(owner, id), minLengthText(minLength), maxLengthText(maxLength), pattern(regex) {}
    const char* getTypeName() const override { return "string"; }
    bool check(const std::string& v) override;

private:
    // Limits on the length in bytes, not letters: a two-byte UTF-8 letter counts as two. Empty
    // means no limit.
    std::string minLengthText;
    std::string maxLengthText;
    std::string pattern;
};

// Takes the same limits as ParamString, but its check tells which one was broken.
// loggable_param_value masks the values of this class.
class ParamPassword : public Param {
public:
    ParamPassword(const boost::shared_ptr<VcComponent>& owner, const std::string& id, const std::string& minLength,
                  const std::string& maxLength, const std::string& regex, const std::string& validateWithLogin)
        : Param(owner, id),
          minLengthText(minLength),
          maxLengthText(maxLength),
          pattern(regex),
          validateWithLoginText(validateWithLogin) {}
    const char* getTypeName() const override { return "password"; }
    bool check(const std::string& v) override;
    // check takes no notice of this text; it is kept for the caller that asks for it.
    const std::string& getValidateWithLogin() const { return validateWithLoginText; }

private:
    std::string minLengthText;
    std::string maxLengthText;
    std::string pattern;
    std::string validateWithLoginText;
};

class ParamFloat : public Param {
public:
    ParamFloat(const boost::shared_ptr<VcComponent>& owner, const std::string& id, const std::string& min,
               const std::string& max)
        : Param(owner, id), minText(min), maxText(max) {}
    const char* getTypeName() const override { return "float"; }
    bool check(const std::string& v) override;

private:
    // Read by stream extraction when a value is checked; empty means no bound.
    std::string minText;
    std::string maxText;
};

class ParamEmail : public Param {
public:
    ParamEmail(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : Param(owner, id) {}
    const char* getTypeName() const override { return "email"; }
    bool check(const std::string& v) override;
};

#endif
