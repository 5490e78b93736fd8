// Resource and control identifiers of the control panel, shared by panel.rc and the code.
#pragma once

#define IDD_CONTROL_PANEL 201
#define IDC_BASE_DEVICE_LABEL 2001
#define IDC_BASE_DEVICE 2002
#define IDC_DEVICE_LIST 2003
#define IDC_TRANSITION_LABEL 2004
#define IDC_TRANSITION 2005
#define IDC_DEBUG_MODE_LABEL 2006
#define IDC_DEBUG_MODE 2007
#define IDC_DEBUG_FILE 2008
#define IDC_CLOSE 2009
#define IDC_UPSAMPLING_FILTER_LABEL 2010
#define IDC_UPSAMPLING_FILTER 2011
#define IDC_AUTO_CONFIG 2012
#define IDC_BASE_DEVICE_STATUS 2013

// The module's manifest for its own activation context (the id a DLL's manifest has).
#define IDR_PANEL_MANIFEST 2
