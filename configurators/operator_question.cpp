/*
 * Keeps the question function in one function-local static, made on first use, which the setter
 * replaces and the ask call reads.
 */
#include "configurators/operator_question.h"

#include <utility>

namespace operator_question {
namespace {
strong_yes_no_t& hook() {
    static strong_yes_no_t ask;
    return ask;
}
} // namespace

void setStrongYesNo(strong_yes_no_t ask) {
    hook() = std::move(ask);
}

bool askStrongYesNo(const std::string& text) {
    const strong_yes_no_t& ask = hook();
    return ask ? ask(text) : false;
}

} // namespace operator_question
