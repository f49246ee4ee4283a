/*
 * Builds the modal GTK window for adding a device by hand: a grid of hostname, port and protocol
 * rows above Cancel and Add buttons. Every edit to a field or to the picker copies the widgets'
 * contents into fields_ through readFields, which also enables Add only while those fields are
 * valid. Add, Enter in either text field, Cancel, Escape and the close request all end in
 * AddManualEntryFields, which writes false through setPresented. Add does so only when the entry
 * is valid and a registry is present.
 */
#include "app/ui/AddManualEntrySheet.h"

#include "app/ui/WidgetStyle.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <glibmm/markup.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/stringlist.h>

#include <algorithm>
#include <cctype>

namespace appui {

namespace {

// Each byte is cast to unsigned char before std::toupper, which has undefined behaviour for
// negative values other than EOF. Non-ASCII bytes pass through unchanged in the C locale.
std::string upperCased(std::string_view raw)
{
    std::string text(raw);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

} // namespace

AddManualEntrySheet::AddManualEntrySheet(Gtk::Window* parent, std::shared_ptr<discovery::MDNSServiceDiscovery> registry,
    std::function<void(bool)> setPresented)
    : registry_(std::move(registry))
    , setPresented_(std::move(setPresented))
{
    set_modal(true);
    if (parent)
        set_transient_for(*parent);
    set_title(localized("Add Device"));
    set_resizable(false);

    title_.set_markup(
        "<span size='large' weight='bold'>" + Glib::Markup::escape_text(localized("Add Device")) + "</span>");
    title_.set_halign(Gtk::Align::START);

    hostField_.set_placeholder_text(localized("e.g. 192.168.1.100"));
    // The widgets start from fields_'s defaults, so the port field shows "65000" and the hostname
    // starts empty.
    hostField_.set_text(fields_.hostname);
    hostField_.set_hexpand(true);
    portField_.set_placeholder_text(localized("e.g. 65000"));
    portField_.set_text(fields_.portText);

    // Protocol names are shown as they are, never as translation keys.
    std::vector<Glib::ustring> protocols;
    // Picker entries follow the order of allTransportProtocols, so readFields can map a selected
    // index straight back to a protocol.
    for (auto protocol : discovery::allTransportProtocols)
        protocols.push_back(upperCased(discovery::rawValue(protocol)));
    protocolPicker_.set_model(Gtk::StringList::create(protocols));
    // Index 0 is allTransportProtocols[0]; the readFields call at the end of the constructor
    // copies it into fields_.proto.
    protocolPicker_.set_selected(0);

    rows_.set_row_spacing(12);
    rows_.set_column_spacing(12);
    rows_.attach(rowLabel("Hostname"), 0, 0);
    rows_.attach(hostField_, 1, 0);
    rows_.attach(rowLabel("Port"), 0, 1);
    rows_.attach(portField_, 1, 1);
    rows_.attach(rowLabel("Protocol"), 0, 2);
    protocolPicker_.set_halign(Gtk::Align::START);
    rows_.attach(protocolPicker_, 1, 2);

    cancelButton_.set_label(localized("Cancel"));
    addButton_.set_label(localized("Add"));
    addButton_.add_css_class("suggested-action");
    spacer_.set_hexpand(true);
    buttons_.append(cancelButton_);
    buttons_.append(spacer_);
    buttons_.append(addButton_);

    content_.set_margin(24);
    content_.append(title_);
    content_.append(rows_);
    content_.append(buttons_);
    // The minimum width counts the padding, as the frame is around the padded content.
    frame_.set_size_request(320, -1);
    frame_.append(content_);
    set_child(frame_);

    hostField_.signal_changed().connect([this] { readFields(); });
    portField_.signal_changed().connect([this] { readFields(); });
    // A DropDown has no changed signal of its own, so the change to its "selected" property is
    // watched instead.
    protocolPicker_.property_selected().signal_changed().connect([this] { readFields(); });
    hostField_.signal_activate().connect([this] { addEntry(); });
    portField_.signal_activate().connect([this] { addEntry(); });
    cancelButton_.signal_clicked().connect([this] { cancel(); });
    addButton_.signal_clicked().connect([this] { addEntry(); });
    // Escape and the window's close button dismiss the sheet as Cancel does.
    auto shortcuts = Gtk::ShortcutController::create();
    shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
        Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
            cancel();
            // Returning true marks the key as handled, so it does not propagate further.
            return true;
        })));
    add_controller(shortcuts);
    // Returning true stops GTK's default close, so the window is not destroyed here; the sheet
    // goes away only through setPresented(false). The trailing false runs this handler before the
    // default one.
    signal_close_request().connect(
        [this] {
            cancel();
            return true;
        },
        false);
    // Sets fields_.proto and the Add button's state before anything is typed; with the empty
    // hostname, Add starts disabled.
    readFields();
}

Gtk::Label& AddManualEntrySheet::rowLabel(const char* key)
{
    // The key is both the translation key and the selector: any key other than "Hostname" or
    // "Port" yields protocolLabel_.
    Gtk::Label& label = std::string_view(key) == "Hostname" ? hostLabel_
        : std::string_view(key) == "Port"                   ? portLabel_
                                                            : protocolLabel_;
    label.set_text(localized(key));
    label.set_halign(Gtk::Align::START);
    return label;
}

void AddManualEntrySheet::readFields()
{
    fields_.hostname = hostField_.get_text();
    fields_.portText = portField_.get_text();
    auto index = protocolPicker_.get_selected();
    // An index past the list falls back to tcp, e.g. GTK_INVALID_LIST_POSITION when nothing is
    // selected.
    fields_.proto = index < std::size(discovery::allTransportProtocols) ? discovery::allTransportProtocols[index]
                                                                        : discovery::TransportProtocol::tcp;
    addButton_.set_sensitive(fields_.isValid());
}

void AddManualEntrySheet::addEntry()
{
    // Re-reads the widgets, because addEntry is public and may be called without a preceding
    // change signal.
    readFields();
    // With no registry, Add does nothing and the sheet stays open.
    if (registry_)
        fields_.addEntry(*registry_, setPresented_);
}

void AddManualEntrySheet::cancel()
{
    // Only writes false through setPresented; this window does not hide itself.
    AddManualEntryFields::cancel(setPresented_);
}

} // namespace appui
