#pragma once

#include "app/ui/AddManualEntrySheetLogic.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>

namespace discovery {
class MDNSServiceDiscovery;
}

namespace appui {

// The modal form that adds a device by hand. Made fresh for every presentation; closes
// itself by writing false through `setPresented` (after an add, on Cancel, on Escape, or when
// the window is closed).
class AddManualEntrySheet final : public Gtk::Window {
public:
    AddManualEntrySheet(Gtk::Window* parent, std::shared_ptr<discovery::MDNSServiceDiscovery> registry,
        std::function<void(bool)> setPresented);

    void addEntry();
    void cancel();

    const AddManualEntryFields& fields() const noexcept { return fields_; }
    Gtk::Entry& hostField() noexcept { return hostField_; }
    Gtk::Entry& portField() noexcept { return portField_; }
    Gtk::DropDown& protocolPicker() noexcept { return protocolPicker_; }
    Gtk::Button& cancelButton() noexcept { return cancelButton_; }
    Gtk::Button& addButton() noexcept { return addButton_; }

private:
    void readFields();
    Gtk::Label& rowLabel(const char* key);

    std::shared_ptr<discovery::MDNSServiceDiscovery> registry_;
    std::function<void(bool)> setPresented_;
    AddManualEntryFields fields_;

    Gtk::Box frame_ { Gtk::Orientation::VERTICAL };
    Gtk::Box content_ { Gtk::Orientation::VERTICAL, 20 };
    Gtk::Label title_;
    Gtk::Grid rows_;
    Gtk::Label hostLabel_, portLabel_, protocolLabel_;
    Gtk::Entry hostField_, portField_;
    Gtk::DropDown protocolPicker_;
    Gtk::Box buttons_ { Gtk::Orientation::HORIZONTAL, 6 };
    Gtk::Box spacer_;
    Gtk::Button cancelButton_, addButton_;
};

} // namespace appui
