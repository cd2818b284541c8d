#include "api/board.h"

#include "api/incremental.h"
#include "base/errors.h"
#include "base/text.h"
#include "link/chips.h"
#include "link/loader.h"
#include "link/serial.h"

namespace romflash {

const char* beforeName(api::BeforeReset before)
{
    switch (before) {
    case api::BeforeReset::NoReset:
        return "no_reset";
    case api::BeforeReset::NoResetNoSync:
        return "no_reset_no_sync";
    case api::BeforeReset::Default:
        break;
    }
    return "default_reset";
}

Board::Board(const api::SessionOptions& options, const Job& job)
    : options_(options)
    , job_(job)
{
}

Board::~Board()
{
    close();
}

void Board::close()
{
    esp_.reset();
    if (port_) {
        port_->close();
        port_.reset();
    }
}

ESPLoader& Board::esp()
{
    if (!esp_)
        throw FatalError("The board is not connected", ErrorKind::Port);
    return *esp_;
}

std::unique_ptr<ESPLoader> Board::open(const std::string& portName)
{
    port_ = SerialPort::open(portName);
    port_->setTimeout(STANDING_READ_TIMEOUT);
    const std::string before = beforeName(options_.before);
    std::unique_ptr<ESPLoader> esp;
    if (options_.chip == "auto") {
        esp = detect_chip(port_, options_.connectBaud, before, options_.trace, job_);
    } else {
        esp = makeChipLoader(options_.chip, port_, options_.connectBaud, options_.trace, job_);
        esp->connect(before);
        check_chip_family(*esp);
    }
    // Connecting retries its sync on its own; resending starts with the first command after.
    esp->setRetries(options_.retries);
    return esp;
}

void Board::connect(const std::string& portName)
{
    close();
    portName_ = portName;
    try {
        esp_ = open(portName);
    } catch (...) {
        close();
        throw;
    }
}

void Board::connectFirst(const std::vector<std::string>& ports)
{
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        job_.println("Serial port " + *it);
        try {
            connect(*it);
            return;
        } catch (const FatalError& e) {
            if (!job_.shouldContinue())
                throw;
            job_.printfmt("%s failed to connect: %s\n", it->c_str(), e.what());
        } catch (const SerialError& e) {
            if (!job_.shouldContinue())
                throw;
            job_.printfmt("%s failed to connect: %s\n", it->c_str(), e.what());
        }
    }
    throw FatalError(
        strfmt("Could not connect to an Espressif device on any of the %zu available serial ports.", ports.size()),
        ErrorKind::NoAnswer);
}

void Board::prepare()
{
    ESPLoader& rom = esp(); // throws unless connected
    chip_.description = rom.get_chip_description();
    chip_.chipName = esp_->CHIP_NAME();
    job_.println("Chip is " + chip_.description);
    chip_.features = esp_->get_chip_features();
    std::string features;
    for (const std::string& f : chip_.features)
        features += (features.empty() ? "" : ", ") + f;
    job_.println("Features: " + features);
    chip_.crystalMhz = esp_->get_crystal_freq();
    job_.printfmt("Crystal is %dMHz\n", chip_.crystalMhz);
    const std::string mac = read_mac(rom);
    chip_.mac = mac.substr(mac.find(' ') + 1);
    job_.identified(chip_.description, chip_.mac);
    job_.connectionState(strfmt("Connected to %s [%s]", chip_.description.c_str(), mac.c_str()));
    job_.stage(Stage::Connected);

    const auto startStub = [&] {
        if (!options_.stub)
            return;
        job_.stage(Stage::StartingStub);
        for (int attempt = 0;; ++attempt) {
            try {
                esp_ = esp_->run_stub();
                return;
            } catch (const FatalError& e) {
                // The ROM takes RAM blocks with only an XOR checksum, and their begins and
                // the jump with none: on a bad line the upload can arrive damaged and the
                // stub never greets, or the upload gives up when its blocks or their
                // answers were damaged or lost more times in a row than the retries allow.
                // With retries the chip is reset into its loader and gets it again. A
                // damaged begin or jump leaves no other sign, so a first stub that never
                // greeted needs none; otherwise only a line that has shown damage is worth
                // more tries, as a stub that does not start on a sound line will not start
                // the next time either.
                const bool neverGreeted = dynamic_cast<const StubStartError*>(&e) != nullptr;
                const bool worthAnother = neverGreeted
                    ? attempt == 0 || esp_->sawBadLine()
                    : (e.kind() == ErrorKind::LinkLost || e.kind() == ErrorKind::Other) && esp_->sawBadLine();
                if (!worthAnother || attempt >= options_.retries || options_.before != api::BeforeReset::Default
                    || !job_.shouldContinue())
                    throw;
                if (neverGreeted)
                    job_.printfmt("The flasher stub did not start (%s); uploading it again\n", e.what());
                else
                    job_.printfmt("Uploading the flasher stub failed (%s); starting over\n", e.what());
                esp_->connect(beforeName(options_.before));
            }
        }
    };
    startStub();
    if (options_.overrideVddsdio)
        esp_->override_vddsdio(*options_.overrideVddsdio);

    baud_ = options_.connectBaud;
    if (options_.workBaud > options_.connectBaud) {
        job_.stage(Stage::ChangingBaud);
        bool linkWorks = true;
        try {
            esp_->change_baud(options_.workBaud);
            baud_ = options_.workBaud;
            linkWorks = !options_.baudFallback || link_works(*esp_);
        } catch (const NotImplementedInROMError&) {
            job_.printfmt("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate %d\n",
                options_.connectBaud);
        } catch (const FatalError&) {
            if (!options_.baudFallback)
                throw;
            linkWorks = false;
        }
        if (!linkWorks) {
            // The chip now listens at a rate this adapter or cable cannot carry, so
            // nothing sent at any rate reaches it: reset it and start over.
            job_.printfmt("No answer at %d baud; falling back to %d baud\n", options_.workBaud, options_.connectBaud);
            esp_.reset();
            port_->close();
            baud_ = options_.connectBaud;
            esp_ = open(portName_);
            startStub();
            if (options_.overrideVddsdio)
                esp_->override_vddsdio(*options_.overrideVddsdio);
            job_.printfmt("Carrying on at %d baud\n", options_.connectBaud);
            // The reconnect said "Connecting..."; the state is connected again.
            job_.connectionState(strfmt("Connected to %s [%s]", chip_.description.c_str(), mac.c_str()));
        }
    }

    if (options_.spiConnection) {
        if (!esp_->has(&ChipFamily::hasSpiPinChoice))
            throw FatalError(strfmt("Chip %s does not support --spi-connection option.", esp_->CHIP_NAME().c_str()));
        job_.stage(Stage::ConfiguringFlash);
        job_.println("Configuring SPI flash mode...");
        esp_->flash_spi_attach(*options_.spiConnection);
    } else if (!options_.stub) {
        job_.stage(Stage::ConfiguringFlash);
        job_.println("Enabling default SPI flash mode...");
        esp_->flash_spi_attach(0);
    }

    if (options_.flashSize) {
        job_.stage(Stage::ConfiguringFlash);
        flash_.name = *options_.flashSize;
        job_.println("Configuring flash size...");
        detect_flash_size(*esp_, flash_);
        if (flash_.name != "keep") {
            esp_->flash_set_parameters(flash_size_bytes(flash_.name));
        } else if (esp_->has(&ChipFamily::romNeedsFlashSize)) {
            // "keep" leaves the image header alone, but a ROM that assumes a default
            // size (2 MB on the ESP32) refuses commands beyond it until told otherwise:
            // it is told the size the flash itself reports.
            FlashSizeState reported;
            detect_flash_size(*esp_, reported);
            esp_->flash_set_parameters(flash_size_bytes(reported.name));
        }
    }
}

} // namespace romflash
