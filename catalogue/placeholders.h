#ifndef QV_CATALOGUE_PLACEHOLDERS_H
#define QV_CATALOGUE_PLACEHOLDERS_H

#include <functional>
#include <string>

// Placeholders are names in square brackets inside texts such as a
// release's details address or a setting's default value. The scan and the
// process-wide variables live here, below the catalogue records and the
// settings manager that both expand texts (ParamManager builds on this).

// Gives the value of a name, or false when the name is not defined.
typedef std::function<bool(const std::string& name, std::string& value)> PlaceholderLookup;

// Replaces, left to right, every "[name]" whose name the lookup defines.
// The name is the text between a "[" and the first "]" after it, untrimmed.
// After a replacement the scan resumes at the last character of the
// inserted value (at the placeholder's place when the value is empty); an
// undefined name stays as written and the scan resumes at its "]".
void expandPlaceholders(std::string& text, const PlaceholderLookup& lookup);

// The process-wide variables: LOCALE, the current catalogue locale cut
// before its first "." with "_" made "-" at the third character (de_DE.UTF-8
// gives de-DE), recomputed for every expansion.
void expandGlobalPlaceholders(std::string& text);

#endif
