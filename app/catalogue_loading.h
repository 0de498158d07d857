#ifndef QV_APP_CATALOGUE_LOADING_H
#define QV_APP_CATALOGUE_LOADING_H

#include <string>
#include <vector>

#include "common/checked_pointer"
#include "system/source_url.h"

class BuildManager;
class ComponentManager;
class FileFetcher;
class Repository;

// The drivers' shared steps between knowing the update source and applying
// the operator's component choice.

// Fills the holders: the repository (made once, with the system source and
// the installed packages' brief information; one already held is kept), a
// new file fetcher for the source and target directory, and the catalogue
// read from the source with each release's state calculated and the
// releases that cannot be used dropped. The previous catalogue is deleted
// before anything is read, so after a failure the catalogue holder is
// empty, never holding a catalogue read through a deleted fetcher.
void load_catalogue(const SourceUrl& source, const std::string& targetDir,
                    checked_autoclean_pointer<Repository>& repository,
                    checked_autoclean_pointer<FileFetcher>& fetcher,
                    checked_autoclean_pointer<BuildManager>& catalogue);

// Selects the releases the options' release selections name, in their
// order; the first failing selection ends it, the ones before stay made.
void select_releases_from_options(BuildManager* catalogue);

// Checks the components of the product that the installation type names
// ("full": every component of every product). The name is lower-cased in
// place.
void select_by_installation_type(ComponentManager* components, std::string& typeName,
                                 const std::string& productId);

// Throws a user error naming the product's installation types unless the
// product, installed anew, has a type of that name (ignoring case; "Full"
// and "Custom" always exist).
void check_installation_type(const ComponentManager* components, const std::string& typeName,
                             const std::string& productId);

// Throws a user error naming every id that is neither a component nor a
// radio group of the loaded builds (of the product, when one is given),
// with the names that exist.
void check_component_ids(const ComponentManager* components, const std::vector<std::string>& ids,
                         const std::string& productId);

#endif
