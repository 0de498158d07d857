#ifndef QV_INSTALLERS_PACKAGE_DATABASE_H
#define QV_INSTALLERS_PACKAGE_DATABASE_H

#include <string>
#include <utility>
#include <vector>

#include "packages/repository.h"

// What the package database of a family of back-ends (dpkg's, rpm's,
// FreeBSD's pkg_info) lists installed: each back-end names its family
// (Installer::packageDatabase), and the note of the last steps keeps a
// run's packages as that family names them and asks it whether they are
// in place.
namespace package_database {

// A package as a database lists it, and as the note keeps it: its name and
// its build (its version as the family writes it).
typedef std::pair<std::string, std::string> package_t;

// The families, as the note names them.
enum kind_t { dpkg_kind, rpm_kind, pkg_kind };

class Family {
public:
    virtual ~Family();

    virtual kind_t kind() const = 0;
    // The run's packages (installed_check::expected) as the note keeps
    // them before the package tool starts.
    virtual std::vector<package_t> toNote(const std::vector<const Package*>& expected) const = 0;
    // Whether those are the builds the tool installs (dpkg's: apt-get
    // installs the resolved versions, and dpkg finishes every package it
    // has): the line noted before the tool starts stands, whatever it
    // names. Another family notes a line before only where it names
    // packages, and once they are in place after a failure, again as its
    // database lists them then (installed).
    virtual bool notesExactBuilds() const { return false; }
    // Whether its database lists every noted package installed at its
    // noted build; false for an empty list and where it cannot tell.
    virtual bool listsInstalled(const std::vector<package_t>& noted) const = 0;
    // Whether its database lists every package of the run (as
    // installed_check::expected gives them) installed at its resolved
    // build; false for an empty list and where it cannot tell.
    virtual bool inPlace(const std::vector<const Package*>& expected) const = 0;
    // The packages of `names` as its database lists them now; none where
    // it cannot be asked. A family whose note stands (notesExactBuilds) is
    // not asked.
    virtual std::vector<package_t> installed(const std::vector<std::string>& names) const;
    // The packages its database lists unfinished, with their states; none
    // where it cannot be asked, and in a family whose packages are never
    // left so.
    virtual std::vector<std::pair<std::string, std::string>> unfinished() const;
    // Whether a failed package script leaves packages unfinished that the
    // note of the failed scripts tells (dpkg's): once the database lists
    // none, that note is forgotten.
    virtual bool keepsFailedScriptsNote() const { return false; }
};

// The families' answers.
const Family& dpkg();
const Family& rpm();
const Family& pkg();
const Family& family(kind_t kind);

// A word of a listing that the note can keep: printable, no blank of any
// kind.
bool plain_word(const std::string& word);

// The packages' names as the words of a command line.
std::string name_words(const std::vector<std::string>& names);

// Asks the package tool `what` which of the packages are installed: its
// output, or false (logged) when it could not answer. A stop while it is
// asked is the stop, not "not installed": it passes this catch of failures.
bool asked(const std::string& command, const char* what, std::string& output);

// dpkg's listing.

// Whether the output of "dpkg-query -W -f '${Package} ${Version}
// ${db:Status-Abbrev}\n'" lists each wanted package fully installed ("ii")
// at its version (any version where the record has none): every line that
// names it (one an architecture) must say so. Lines of another form
// (dpkg-query's complaints about a name it does not know) count for
// nothing.
bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted);
// The same for named packages ("" for any version).
bool dpkgListsInstalled(const std::string& output, const std::vector<package_t>& wanted);
// Whether dpkg lists the packages of an apt-get run (installed_check::
// expected) fully installed at their resolved versions; false where it
// cannot tell, and for an empty list.
bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly);

// rpm's listing.

// The query that lists installed rpm packages as the note keeps them
// ("rpm -q --qf '%{NAME} %{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}\n'"),
// and its output read: each line of two words a package (one name may
// come more than once); rpm's lines about a name it does not know are
// left out.
extern const char* const rpm_query;
std::vector<package_t> rpmListed(const std::string& output);
// Whether rpm's output lists every wanted package at its noted build
// (another build of the same name beside it does not matter: a kernel
// installed twice). A build noted before the package tool ran may leave
// its release or architecture empty ("0:1.0-.noarch"): any matches there;
// versions compare as rpm compares them. False for an empty list.
bool rpmListsInstalled(const std::string& output, const std::vector<package_t>& wanted);
// The packages as rpm lists them now; none where rpm cannot be asked.
std::vector<package_t> rpmInstalled(const std::vector<std::string>& names);

// FreeBSD's listing.

// The packages of pkg_info's output ("<name>-<version>", blanks and the
// comment, a line each), split at the word's last '-'; lines of another
// form are left out.
std::vector<package_t> pkgListed(const std::string& output);
// The packages of `names` as pkg_info lists them now; none where it cannot
// be asked.
std::vector<package_t> pkgInstalled(const std::vector<std::string>& names);

} // namespace package_database

#endif
