// Windows Management Instrumentation as the system sees it: COM set-up on the calling thread, a locator
// connected to a namespace, and WQL queries that return objects with their properties. The steps keep
// COM's shape so each can fail on its own (results are HRESULTs: 0 success, top bit set for failure).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorla::platform {

// One object a query returned: property name -> text (nullopt when the property is null or not text).
using WmiObject = std::map<std::string, std::optional<std::string>>;

// HRESULTs the layer reports.
inline constexpr uint32_t kWbemENotFound = 0x80041002u;
inline constexpr uint32_t kWbemEInvalidParameter = 0x80041008u;
inline constexpr uint32_t kWbemEInvalidNamespace = 0x8004100Eu;
inline constexpr uint32_t kWbemEInvalidClass = 0x80041010u;
inline constexpr uint32_t kWbemEFailed = 0x80041001u;

// The parameters of one method call: unsigned numbers and byte arrays by name (the VARIANT types the
// system's methods use: UI1 and I4 numbers, one-dimensional UI1 arrays).
struct WmiParams {
  std::map<std::string, uint32_t> numbers;
  std::map<std::string, std::vector<uint8_t>> arrays;
};

// A locator and, once connected, its services on one namespace. Released by destruction.
class WmiConnection {
 public:
  virtual ~WmiConnection() = default;
  // ConnectServer on a namespace such as "ROOT\CIMV2".
  virtual uint32_t connect(const std::string& name_space) = 0;
  // CoSetProxyBlanket on the services.
  virtual uint32_t set_proxy_blanket() = 0;
  // ExecQuery("WQL", query, forward-only | return-immediately): the objects in the order returned.
  virtual uint32_t exec_query(const std::string& query, std::vector<WmiObject>* out) = 0;
  // GetObject of a class of the connected namespace (kWbemENotFound when the class does not exist).
  virtual uint32_t get_class(const std::string& class_name) { return kWbemENotFound; }
  // CreateInstanceEnum of a class: its instances in order, each with its "__RelPath".
  virtual uint32_t instances(const std::string& class_name, std::vector<WmiObject>* out) { return kWbemENotFound; }
  // ExecMethod of a method on an object path ("__RelPath" of an instance): the output parameters.
  virtual uint32_t exec_method(const std::string& object_path, const std::string& method, const WmiParams& in,
                               WmiParams* out) {
    return kWbemEFailed;
  }
};

class Wmi {
 public:
  virtual ~Wmi() = default;
  // CoInitializeEx (multithreaded) and CoInitializeSecurity on the calling thread.
  virtual uint32_t initialize() = 0;
  virtual uint32_t initialize_security() = 0;
  virtual void uninitialize() = 0;
  // CoCreateInstance of the locator.
  virtual uint32_t create_locator(std::unique_ptr<WmiConnection>* out) = 0;
};

// The process-wide WMI. Never null: an installed one, else the machine of $VORLA_SIM (with no machine
// running, the locator cannot be created).
std::shared_ptr<Wmi> wmi();
void set_wmi(std::shared_ptr<Wmi> w);

}  // namespace vorla::platform
