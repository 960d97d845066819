#include "py/registered_classes.hpp"

#include "py/facade.hpp"
#include "py/structured_matcher.hpp"
#include "py/vocabulary.hpp"

namespace velquarix {

// Explicit instantiation definitions: the member code of these three `PyClass` specialisations is
// emitted in this file.
template class PyClass<PyIndexTraits>;
template class PyClass<PySchemaIRTraits>;
template class PyClass<PyMaskTableViewTraits>;

namespace {

// The order of this table is the order in which the execution step adds the classes, and so their
// order in `__all__`. Each name is the module attribute and can differ from the C++ class:
// `PyCompilerClass` is exported as "Compiler".
constexpr ClassRegistration kClasses[] = {
    {"PyIndex", &PyIndexClass::type},
    {"PySchemaIR", &PySchemaIRClass::type},
    {"PyVocabulary", &PyVocabularyClass::type},
    {"PyMaskTableView", &PyMaskTableViewClass::type},
    {"PyStructuredMatcher", &PyStructuredMatcherClass::type},
    {"Compiler", &PyCompilerClass::type},
    {"SchemaProgram", &PySchemaProgramClass::type},
    {"CompiledVocabulary", &PyCompiledVocabularyClass::type},
    {"BoundSchema", &PyBoundSchemaClass::type},
    {"Session", &PySessionClass::type},
};

}  // namespace

// The span carries the table's length, so the table needs no null record at its end.
std::span<const ClassRegistration> registered_classes() noexcept { return kClasses; }

}  // namespace velquarix
