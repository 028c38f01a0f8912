// The images the last disk enumeration found but could not open, as the
// device page tells them: "无法读取映像 <path>：<reason>" per image, escaped
// for a rich-text box or label and joined by "<br>"; empty when every image
// opened.
#ifndef RV_UNREADABLE_IMAGES_H
#define RV_UNREADABLE_IMAGES_H

#include <QString>

QString unreadableImagesText();

#endif
