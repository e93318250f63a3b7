/*
 * Keeps the process-wide list of ppio models and derives their ids. Registrations are pushed
 * during static construction; collecting later walks the list and calls each factory.
 */
#include "ai/providers/ppio/image_model.hpp"

#include <set>

namespace quorvane::ai::ppio {

namespace {
// Constant-initialised, so registrations from any static constructor find it ready.
constinit ModelRegistrationList process_registrations;
}  // namespace

// Moves the name out of a local copy of the aliases; a model without aliases gets an empty id.
std::string PpioImageModel::model_id() const {
    std::vector<std::string> aliases = model_aliases();
    for (std::string& alias : aliases)
        if (alias.find('/') != std::string::npos) return std::move(alias);
    return aliases.empty() ? std::string() : std::move(aliases.front());
}

void ModelRegistrationList::push(PpioModelRegistration& registration) {
    PpioModelRegistration* head = head_.load(std::memory_order_acquire);
    do {
        // Set again on each try, because a failed exchange reloads `head`. The release order makes
        // `next` visible to a reader that acquires the new head.
        registration.next = head;
    } while (!head_.compare_exchange_weak(head, &registration, std::memory_order_release, std::memory_order_acquire));
}

std::vector<const PpioImageModel*> ModelRegistrationList::collect() const {
    std::vector<const PpioImageModel*> out;
    for (const PpioModelRegistration* at = head_.load(std::memory_order_acquire); at; at = at->next)
        out.push_back(&at->factory());
    return out;
}

void register_model(PpioModelRegistration& registration) {
    process_registrations.push(registration);
}

std::vector<const PpioImageModel*> collect_registered_models() {
    return process_registrations.collect();
}

std::vector<std::string> collect_sorted_model_ids(std::span<const PpioImageModel* const> models) {
    // The set both sorts and merges, so two models sharing an id are listed once.
    std::set<std::string> ids;
    for (const PpioImageModel* model : models) ids.insert(model->model_id());
    return {ids.begin(), ids.end()};
}

}  // namespace quorvane::ai::ppio
