# Database "flows": per-IP flow summaries, VLAN summaries and application ports.
# Services are custom_application values whose custom_application_exclude is false/False;
# locations are hosts_group values whose hosts_group_exclude is false/False.
flows_summary_ip,ip=10.1.0.10,custom_application=web-frontend,custom_application_exclude=false,hosts_group=Paris-DC,hosts_group_exclude=false bytes=482113i,packets=3921i
flows_summary_ip,ip=10.1.0.11,custom_application=MyWebApp,custom_application_exclude=False,hosts_group=Lyon-Office,hosts_group_exclude=false bytes=90211i,packets=812i
flows_summary_ip,ip=10.1.0.12,custom_application=api-gateway,custom_application_exclude=false,hosts_group=Paris-DC,hosts_group_exclude=False bytes=231004i,packets=2210i
flows_summary_ip,ip=10.1.0.13,custom_application=internal-backup,custom_application_exclude=true,hosts_group=Quarantine,hosts_group_exclude=true bytes=9911i,packets=91i
flows_summary_ip,ip=10.2.0.20,custom_application=dns-resolver,custom_application_exclude=false,hosts_group=Berlin-DC,hosts_group_exclude=false bytes=12011i,packets=402i
flows_summary_vlan_tag_outer,vlan_tag_outer=100,monitoring_point=mp-core-01 bytes=1200331i
flows_summary_vlan_tag_outer,vlan_tag_outer=200,monitoring_point=mp-edge-02 bytes=400112i
flows_summary_application_port,application_port=443,ip_protocol_name=tcp bytes=810221i
flows_summary_application_port,application_port=443,ip_protocol_name=udp bytes=120331i
flows_summary_application_port,application_port=53,ip_protocol_name=udp bytes=22011i
flows_summary_application_port,application_port=53,ip_protocol_name=tcp bytes=1022i
flows_summary_application_port,application_port=8443,ip_protocol_name=tcp bytes=51002i
flows_summary_application_port,application_port=80,ip_protocol_name=tcp bytes=99120i
flows_summary_application_port,application_port=123,ip_protocol_name=udp bytes=801i
