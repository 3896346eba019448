/*
 * Formats OCCT failures as text and performs OCCT's once-only process start-up under the STEP
 * mutex.
 */
#include "occt/occt_boundary.h"

#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Controller.hxx>
#include <Standard_Type.hxx>

namespace ravo {

std::string describeOcctFailure(const Standard_Failure& failure) {
  const Handle(Standard_Type)& type = failure.DynamicType();
  std::string text = "OCCT ";
  // A null dynamic type falls back to the base class name.
  text += type.IsNull() ? "Standard_Failure" : type->Name();
  text += ": ";
  const char* message = failure.GetMessageString();
  if (message != nullptr) {
    text += message;
  }
  return text;
}

void initializeOcct() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A Standard_Failure during start-up leaves call_once as std::runtime_error. An exceptional
    // exit leaves the once_flag unset, so a later call tries again.
    guardOcct([] {
      Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
      std::lock_guard<std::mutex> lock(stepMutex());
      STEPControl_Controller::Init();
    });
  });
}

std::mutex& stepMutex() {
  // A function-local static, constructed on first use with thread-safe initialisation and shared
  // by every caller.
  static std::mutex mutex;
  return mutex;
}

}  // namespace ravo
