#ifndef QV_CONFIGURATORS_OPERATOR_QUESTION_H
#define QV_CONFIGURATORS_OPERATOR_QUESTION_H

#include <functional>
#include <string>

// The configurators' questions to the operator. The front end that can ask
// (the console) sets the hook when the program starts; until then every
// question is answered no.
namespace operator_question {

// Asks `text` as a question that only the full word "Yes" answers with
// yes; returns true for yes.
using strong_yes_no_t = std::function<bool(const std::string& text)>;

// Replaces the hook; an empty function restores the answer no.
void setStrongYesNo(strong_yes_no_t ask);

bool askStrongYesNo(const std::string& text);

} // namespace operator_question

#endif
