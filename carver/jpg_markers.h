/* JPEG marker codes: each marker is JPG_MARK followed by its code. */
#ifndef RV_JPG_MARKERS_H
#define RV_JPG_MARKERS_H

enum {
  JPG_MARK = 0xFF,
  JPG_SOF0 = 0xC0,
  JPG_DHT = 0xC4,
  JPG_DAC = 0xCC,
  JPG_SOF15 = 0xCF,
  JPG_RST0 = 0xD0,
  JPG_RST7 = 0xD7,
  JPG_SOI = 0xD8,
  JPG_EOI = 0xD9,
  JPG_SOS = 0xDA,
  JPG_DQT = 0xDB,
  JPG_DNL = 0xDC,
  JPG_DRI = 0xDD,
  JPG_APP0 = 0xE0,
  JPG_APP1 = 0xE1,
  JPG_APP12 = 0xEC,
  JPG_APP15 = 0xEF,
  JPG_COM = 0xFE
};

#endif
