# Database "tcp": TCP time-slice summaries by server and client IP, VLAN and application port.
tcp_timeslice_summary_server_ip,server_ip=10.1.0.10,custom_application=web-frontend,custom_application_exclude=false,hosts_group=Paris-DC,hosts_group_exclude=false rtt_ms=1.8,sessions=120i
tcp_timeslice_summary_server_ip,server_ip=10.3.0.30,custom_application=postgres,custom_application_exclude=false,hosts_group=Berlin-DC,hosts_group_exclude=false rtt_ms=0.9,sessions=42i
tcp_timeslice_summary_server_ip,server_ip=10.9.0.90,custom_application=legacy-crm,custom_application_exclude=true,hosts_group=Old-Branch,hosts_group_exclude=true rtt_ms=12.5,sessions=3i
tcp_timeslice_summary_client_ip,client_ip=10.4.0.40,custom_application=api-gateway,custom_application_exclude=false,hosts_group=Lyon-Office,hosts_group_exclude=false rtt_ms=3.1,sessions=77i
tcp_timeslice_summary_client_ip,client_ip=10.5.0.50,custom_application=web-frontend,custom_application_exclude=false,hosts_group=Madrid-Office,hosts_group_exclude=False rtt_ms=4.4,sessions=19i
tcp_timeslice_summary_vlan_tag_outer,vlan_tag_outer=100,monitoring_point=mp-core-01 sessions=501i
tcp_timeslice_summary_vlan_tag_outer,vlan_tag_outer=300,monitoring_point=mp-dmz-03 sessions=88i
tcp_timeslice_summary_application_port,application_port=443,ip_protocol_name=tcp sessions=310i
tcp_timeslice_summary_application_port,application_port=22,ip_protocol_name=tcp sessions=12i
tcp_timeslice_summary_application_port,application_port=3306,ip_protocol_name=tcp sessions=40i
tcp_timeslice_summary_application_port,application_port=8443,ip_protocol_name=tcp sessions=21i
